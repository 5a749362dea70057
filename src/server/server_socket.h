// TServerSocket: the listening socket of the local server with one thread
// per accepted connection and a small cache of idle connection threads.
//
// The listening thread accepts clients on the loopback addresses. A client
// goes to an idle cached thread when there is one; otherwise OnGetThread makes
// a new Tps5xServerThread and a thread is started for it. After its
// connection a thread waits in the cache for the next client while fewer than
// kThreadCacheSize threads are idle, and ends otherwise. A thread whose
// HandleConnection raised is never cached: the exception is logged with a
// beep and only that connection ends.
//
// A client address (127.0.0.1, ::1, or any other loopback address a local
// program binds) has at most kMaxReadingPerClient connections waiting for
// their request with nothing to read: one more cuts that client's
// connection that has waited longest. A connection whose request bytes have
// arrived is never cut for this: it waits for its thread, not its client.
//
// Close() stops accepting, cuts off the connections still reading their
// request (their reads return at once) and ends the idle threads. The
// others finish their answer: a resource is sent to its end, a page waits
// for its session to be finished or freed (the shutdown frees them), so a
// page's last output, SHUTDOWN's own page included, is not cut off.
// ConnectionThreads() counts the threads and WaitForThreads() waits.
// The object may be destroyed only when that count is 0.
//
// Threading: Open/Close/destruction on the owner's thread (the main thread);
// the events run on the listening thread (OnGetThread) and the connection
// threads (the rest); the counters may be read from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "server/limits.h"
#include "server/server_thread.h"

namespace ps5x::server {

// A connection in service as the rule against idle connections sees it.
struct ConnectionState {
  std::string_view peer;  // the client's address
  bool reading = false;   // still reading its request
  bool unread = false;    // bytes of its client wait to be read
};
// The rule: when more than kMaxReadingPerClient of peer's connections wait
// on their client (reading, with nothing to read), the oldest of them is cut.
// connections are oldest first; answers the index of the one to cut, or -1.
int ConnectionToCut(const std::vector<ConnectionState>& connections, std::string_view peer);

class TServerSocket {
 public:
  TServerSocket() = default;
  ~TServerSocket();  // Close(); the caller has waited for the threads
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  // A new connection thread's request handler (no idle one was free).
  std::function<std::unique_ptr<Tps5xServerThread>()> OnGetThread;
  // Thread id (the system's, decimal) at the start and end of a thread.
  std::function<void(uint64_t threadId)> OnThreadStart;
  std::function<void(uint64_t threadId)> OnThreadEnd;
  // A socket error on a connection or while accepting (errno value).
  std::function<void(int errorCode)> OnClientError;

  // Starts listening on the loopback addresses; port 0 lets the system choose.
  bool Open(uint16_t port, std::string* error);
  bool Active() const { return active_; }
  uint16_t Port() const { return listener_.Port(); }
  void Close();

  // Connection threads alive (busy or idle).
  int ConnectionThreads() const;
  // Waits until no connection thread is left or the time is up.
  bool WaitForThreads(int timeoutMs);

 private:
  void Listen();
  void StartThread(std::unique_ptr<Tps5xServerThread> handler, int fd);
  void RunThread(Tps5xServerThread* handler, int fd);
  bool ServeOne(Tps5xServerThread& handler, int fd);
  int TakeNextClient();  // for an idle thread: a client, or -1 to end
  // Holding mutex_: cuts the peer's oldest connection waiting on it when it
  // has more than kMaxReadingPerClient.
  void CutLongestWaiting(const std::string& peer);

  platform::ListeningSocket listener_;
  std::thread listen_thread_;
  bool active_ = false;

  mutable std::mutex mutex_;
  std::condition_variable idle_cv_;   // idle threads wait here for a client (one woken per client)
  std::condition_variable state_cv_;  // the listener's limit, WaitForThreads, the destructor
  bool stopping_ = false;             // guarded by mutex_
  int alive_ = 0;                     // guarded by mutex_
  int idle_ = 0;                      // guarded by mutex_
  std::deque<int> handoff_;           // accepted clients for idle threads; guarded by mutex_
  struct Connection {
    platform::StreamSocket* socket;
    Tps5xServerThread* handler;
    std::string peer;  // the client's address, as bytes
  };
  std::vector<Connection> connections_;  // in service, oldest first; guarded by mutex_
};

}  // namespace ps5x::server

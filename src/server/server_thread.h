// Tps5xServerThread: serves one browser connection at a time (one request per
// connection), and PageOutput, the output of a script page on its way from
// the main thread's event tick to the connection.
//
// HandleConnection reads the request, checks it (the Host, the path, and who
// sent it: server/admission.h; a refused request gets a short page and
// reaches nothing else), asks the main thread (two
// synchronised calls) to load the resource and, for a script page, to start
// its machine, and then either sends the resource or streams the page's output
// until the page's last machine has ended. The thread decides nothing about
// content. Before the first of those calls it offers the admitted request to
// OnLoadCached, which may fill Content on the connection thread itself (a
// resource that is no page and is held in the repository's cache), so that
// such a request never waits for the main thread.
//
// Threading. A Tps5xServerThread runs on its connection thread; the two
// events run on the main thread while that thread waits in Synchronize, so
// they may read and write the request fields freely; OnLoadCached runs on the
// connection thread and must lock whatever it shares. PageOutput is the one
// structure shared afterwards: the main thread appends, finishes and wakes;
// the connection thread takes and waits; one lock orders it all, and a wake
// given before the wait is not lost (an auto-reset event).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "server/limits.h"

namespace ps5x::server {

class PageOutput {
 public:
  // Main thread.
  void Append(std::string chunk);
  void SetFinished(bool finished);
  void Wake();
  // Connection thread.
  std::vector<std::string> TakeLines();  // all lines at once, leaving none
  void WaitForWake();                    // returns at once when a wake came since the last one
  // The same for at most timeoutMs: false when no wake came.
  bool WaitForWake(int timeoutMs);
  bool Finished() const;
  bool Empty() const;

  // Set by the connection thread when its client has gone; read by the tick,
  // which then aborts the page's machines and drops their output.
  std::atomic<bool> ClientGone{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool finished_ = false;           // guarded by mutex_
  bool woken_ = false;              // guarded by mutex_
};

// The process-wide values of the server, behind one lock.
class ServerValues {
 public:
  std::string ServerHost() const;
  std::string ServerPort() const;
  std::string LastUserAgent() const;
  void SetServer(std::string host, std::string port);
  void SetLastUserAgent(std::string agent);
  // The run's key that every request must carry (server/admission.h); empty:
  // every request is refused.
  std::string Key() const;
  void SetKey(std::string key);

  // The instant a response is dated with, taken once per request: the
  // system clock, unless SetClock gave another source (tests fix the instant
  // so that they can state every byte of a header).
  std::time_t Now() const;
  void SetClock(std::function<std::time_t()> clock);

  // How long a connection may take to send its whole header
  // (kHeaderTimeoutMs unless set; tests that hold hundreds of connections
  // open on purpose, on a loaded machine, give themselves more).
  int HeaderTimeoutMs() const { return header_timeout_ms_.load(); }
  void SetHeaderTimeoutMs(int ms) { header_timeout_ms_ = ms; }

 private:
  std::atomic<int> header_timeout_ms_{kHeaderTimeoutMs};
  mutable std::mutex mutex_;
  std::function<std::time_t()> clock_;  // guarded by mutex_; empty: the system clock
  std::string server_host_;             // guarded by mutex_
  std::string server_port_;             // guarded by mutex_
  std::string last_user_agent_;         // guarded by mutex_
  std::string key_;                     // guarded by mutex_
};

class Tps5xServerThread {
 public:
  using LoadResEvent = std::function<void(Tps5xServerThread& sender, const std::string& path)>;
  using RunScriptEvent = std::function<void(Tps5xServerThread& sender)>;
  // Answers true when it has filled Content with the bytes to serve for
  // path, a resource that is no script page (IsScript stays false); false
  // sends the request the main thread's way (OnLoadRes).
  using LoadCachedEvent = std::function<bool(Tps5xServerThread& sender, const std::string& path)>;

  explicit Tps5xServerThread(ServerValues& values) : values_(values) {}

  LoadResEvent OnLoadRes;
  RunScriptEvent OnRunScript;
  // On the connection thread, for an admitted request only; may be empty.
  LoadCachedEvent OnLoadCached;

  // Per request (reset at its start).
  std::string QueryString;   // the request's own pairs (query or POST body)
  std::string CookieString;  // the cookie pairs, the key's cookie removed
  std::string Method;        // "GET" or "POST"
  std::string RequestPath;
  std::string Content;                      // the resource's bytes, filled by OnLoadRes
  std::shared_ptr<PageOutput> OutputLines;  // shared with the page's session
  bool IsScript = false;

  // Set by the main thread when the page's last machine has ended.
  bool Finished() const { return OutputLines && OutputLines->Finished(); }
  void SetFinished(bool finished) {
    if (OutputLines) OutputLines->SetFinished(finished);
  }

  // True while the request is being read (the client may be sending
  // slowly); a closing server cuts such connections off, and lets the others
  // finish their answer.
  std::atomic<bool> Reading{false};

  // Serves one connection. Exceptions (also those of the two events, carried
  // back by Synchronize) leave it; the caller ends the connection and drops
  // this thread.
  void HandleConnection(platform::StreamSocket& socket);

 private:
  void ServeScriptPage(platform::StreamSocket& socket, std::time_t instant);
  void ServeResource(platform::StreamSocket& socket, std::time_t instant);

  std::string set_cookie_;  // the launch answer's Set-Cookie line, per request

  ServerValues& values_;
};

}  // namespace ps5x::server

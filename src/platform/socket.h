// TCP sockets for the local server: a listener on the loopback addresses only
// and the blocking stream of one accepted client.
//
// Every descriptor is made close-on-exec, so no started program inherits a
// listening socket or a client connection. Writes never raise SIGPIPE.
//
// Threading: a ListeningSocket is accepted from by one thread (the server's
// listening thread) while any thread may Shutdown() it. A StreamSocket is used
// by the thread that serves the connection; Abort() may come from any thread
// and makes every blocked or later call on it return at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::platform {

class StreamSocket {
 public:
  explicit StreamSocket(int fd);
  ~StreamSocket();  // closes
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // Waits up to timeoutMs for bytes (or the peer's end) to be readable.
  bool WaitReadable(int timeoutMs);
  // One read of at most n bytes, waiting up to timeoutMs for it. Answers the
  // byte count, 0 when the peer ended or nothing came in time, -1 on an error
  // (the connection then counts as gone).
  long Read(char* buffer, size_t n, int timeoutMs);
  // Sends all bytes; a client that takes nothing for kSendTimeoutMs, or has
  // gone, fails the write and the connection counts as gone. With more set,
  // the bytes may wait for the next write to fill a packet with them.
  bool WriteAll(std::string_view bytes, bool more = false);
  // Sends first and then second as one write (one system call when the
  // connection takes them at once), with WriteAll's rules.
  bool WriteAll(std::string_view first, std::string_view second);
  // False once this side closed it, a write failed, or the peer hung up
  // fully (an error or reset seen).
  bool Connected();
  // True once the peer has ended its side of the connection (a browser tab
  // closed, reloaded or gone elsewhere), reset it, or the connection failed;
  // bytes the peer sent that were not read yet do not count as an end. Does
  // not wait.
  bool PeerClosed();
  // Ends the connection in order: no more sends; when the peer has sent
  // bytes that were not read (a body beyond the request), they and what
  // follows are read and dropped for a short while, so they are not answered
  // by a reset that could destroy the response in flight; then it is shut
  // down. The descriptor is closed by the destructor.
  void Close();
  // Any thread, while the object exists: shuts the connection down at once;
  // blocked reads and writes return.
  void Abort();
  // Any thread, while the object exists: whether bytes the peer sent wait
  // to be read. Does not wait.
  bool HasUnread() const;
  // The last socket error seen (errno value), 0 when none.
  int LastError() const { return last_error_; }

  // A client that takes no bytes for this long is dropped.
  static constexpr int kSendTimeoutMs = 30'000;
  // How long Close reads on for the peer's end.
  static constexpr int kLingerMs = 1'000;

 private:
  const int fd_;  // open for the object's whole life
  bool closed_ = false;
  bool failed_ = false;
  int last_error_ = 0;
};

class ListeningSocket {
 public:
  ListeningSocket() = default;
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // Listens on port (0: the system chooses) on 127.0.0.1 and, when the
  // machine has IPv6, on ::1 with the same port; never on other interfaces.
  // A client is accepted once it has sent its first bytes, or about a
  // second after it connected without sending any.
  // False (with errno's text in error) when 127.0.0.1 cannot be bound.
  bool Open(uint16_t port, std::string* error);
  uint16_t Port() const { return port_; }
  bool IsOpen() const { return !fds_.empty(); }

  // Waits for the next client on any listener: its descriptor; -1 after
  // Shutdown; -2 when accepting failed (errorCode holds errno; the caller
  // reports it and goes on).
  int Accept(int* errorCode);
  // Any thread: makes a waiting or later Accept return -1.
  void Shutdown();
  // Closes the listening descriptors (after the accepting thread has left).
  void Close();

 private:
  std::vector<int> fds_;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
};

}  // namespace ps5x::platform

#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace ps5x::platform {

namespace {

// Connections the kernel completes before they are accepted. Beyond it a
// client's connection attempt is dropped and retried only a second later, so
// a burst of a few hundred connections (a local program flooding the port)
// would delay the browser's next one by that second: the queue holds such a
// burst while the server accepts and cuts it (server/limits.h).
constexpr int kBacklog = 1024;

// A connection is handed to accept only once its first bytes have come, or
// after about this long (the kernel then accepts it anyway). A client that
// connects and is slow to send its request (a load generator starved of the
// processor, a connection a browser opens ahead of need) holds no thread
// meanwhile and is not taken for an idle connection (server/limits.h).
constexpr int kDeferAcceptSeconds = 1;

int PollOne(int fd, short events, int timeoutMs, short* revents) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return r;
  }
}

}  // namespace

// ---- StreamSocket ------------------------------------------------------------

StreamSocket::StreamSocket(int fd) : fd_(fd) {
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

StreamSocket::~StreamSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool StreamSocket::WaitReadable(int timeoutMs) {
  if (closed_) return false;
  short revents = 0;
  return PollOne(fd_, POLLIN, timeoutMs, &revents) > 0;
}

long StreamSocket::Read(char* buffer, size_t n, int timeoutMs) {
  if (closed_ || failed_) return -1;
  short revents = 0;
  if (PollOne(fd_, POLLIN, timeoutMs, &revents) <= 0) return 0;
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, n, 0);
    if (got >= 0) return long(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    last_error_ = errno;
    failed_ = true;
    return -1;
  }
}

bool StreamSocket::WriteAll(std::string_view bytes, bool more) {
  if (closed_ || failed_) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    last_error_ = n < 0 ? errno : EPIPE;
    failed_ = true;
    return false;
  }
  return true;
}

bool StreamSocket::WriteAll(std::string_view first, std::string_view second) {
  if (closed_ || failed_) return false;
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen > 0) {
    // Parts already sent whole are skipped; a part sent in part is moved on.
    if (message.msg_iov[0].iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
      continue;
    }
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      last_error_ = n < 0 ? errno : EPIPE;
      failed_ = true;
      return false;
    }
    for (size_t i = 0; n > 0; ++i) {
      iovec& part = message.msg_iov[i];
      const size_t taken = std::min(size_t(n), part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      n -= ssize_t(taken);
    }
  }
  return true;
}

bool StreamSocket::Connected() {
  if (closed_ || failed_) return false;
  short revents = 0;
  if (PollOne(fd_, 0, 0, &revents) > 0 && (revents & (POLLHUP | POLLERR))) {
    failed_ = true;
    return false;
  }
  return true;
}

bool StreamSocket::PeerClosed() {
  if (closed_ || failed_) return true;
  short revents = 0;
  if (PollOne(fd_, POLLIN | POLLRDHUP, 0, &revents) <= 0) return false;
  if (revents & (POLLHUP | POLLERR)) {
    failed_ = true;
    return true;
  }
  if (revents & POLLRDHUP) return true;
  // Readable without the end: unread bytes, or an end not yet flagged.
  char byte = 0;
  const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void StreamSocket::Close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_WR);
  int unread = 0;
  if (!failed_ && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) {
    // Read what the client still sends until its end or the linger time.
    char sink[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      short revents = 0;
      if (PollOne(fd_, POLLIN, int(left.count()), &revents) <= 0) break;
      const ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (got <= 0 && !(got < 0 && errno == EINTR)) break;
    }
  }
  // The descriptor itself is closed by the destructor: until then Abort()
  // from another thread can never reach a number the system gave anew.
  ::shutdown(fd_, SHUT_RDWR);
}

bool StreamSocket::HasUnread() const {
  int unread = 0;
  return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
}

void StreamSocket::Abort() {
  // shutdown on a descriptor that stays open is safe from any thread.
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- ListeningSocket ---------------------------------------------------------

ListeningSocket::~ListeningSocket() { Close(); }

bool ListeningSocket::Open(uint16_t port, std::string* error) {
  Close();
  auto listenOn = [&](int family, uint16_t p) -> int {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(p);
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, kBacklog) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  };

  const int v4 = listenOn(AF_INET, port);
  if (v4 < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  fds_.push_back(v4);
  // ::1 with the same port where the machine has IPv6; its absence (or the
  // port being taken there) leaves the IPv4 listener alone.
  const int v6 = listenOn(AF_INET6, port_);
  if (v6 >= 0) fds_.push_back(v6);

  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

int ListeningSocket::Accept(int* errorCode) {
  if (errorCode) *errorCode = 0;
  std::vector<pollfd> p;
  for (int fd : fds_) p.push_back({fd, POLLIN, 0});
  p.push_back({wake_pipe_[0], POLLIN, 0});
  for (;;) {
    for (auto& e : p) e.revents = 0;
    const int r = ::poll(p.data(), p.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errorCode) *errorCode = errno;
      return -1;
    }
    if (p.back().revents) return -1;  // Shutdown
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (errorCode) *errorCode = errno;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give the connections in hand time to end
        // instead of spinning on the waiting client.
        ::poll(nullptr, 0, 100);
      }
      return -2;
    }
  }
}

void ListeningSocket::Shutdown() {
  if (wake_pipe_[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
  }
}

void ListeningSocket::Close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  port_ = 0;
}

}  // namespace ps5x::platform

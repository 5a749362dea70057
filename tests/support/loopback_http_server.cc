#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "platform/text.h"

namespace ps5x::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSilenceLimit = 10s;          // reading a request, a blocked send
constexpr size_t kMaxRequestHead = 1 << 20;  // bytes of request line + headers

void SetSocketTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSilenceLimit).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// ---------------------------------------------------------------------------
// RecordedRequest

std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::Query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (platform::SameText(n, name)) return v;
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& h : headers)
    if (platform::SameText(h.first, name)) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Connection

struct HttpExchange::Connection {
  int fd = -1;
  int stop_fd = -1;
  SSL* ssl = nullptr;

  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }

  // 1: data to read, 0: deadline passed, -1: the server stops.
  int WaitReadable(Clock::time_point deadline) const {
    if (ssl && SSL_pending(ssl) > 0) return 1;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return 0;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int r = poll(fds, 2, int(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (fds[0].revents) return 1;  // what the peer did comes before a stop
      if (fds[1].revents) return -1;
    }
  }

  // Bytes read; 0 at the end of the stream; -1 on an error.
  ssize_t Recv(char* buf, size_t n) const {
    if (ssl) {
      const int r = SSL_read(ssl, buf, int(n));
      return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      const ssize_t r = recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  bool Stopping() const {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  bool SendAll(std::string_view bytes) const {
    if (Stopping()) return false;
    while (!bytes.empty()) {
      ssize_t w;
      if (ssl) {
        const int r = SSL_write(ssl, bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 30)));
        w = r > 0 ? r : -1;
      } else {
        w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      bytes.remove_prefix(size_t(w));
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// HttpExchange

bool HttpExchange::Send(std::string_view bytes) { return conn_.SendAll(bytes); }

bool HttpExchange::SendHead(int status, std::string_view reason, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + platform::IntToStr(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Connection: close\r\n\r\n";
  return Send(head);
}

bool HttpExchange::Respond(int status, std::string_view reason, std::string_view body, const HeaderList& headers) {
  HeaderList all = headers;
  all.emplace_back("Content-Length", platform::IntToStr(int64_t(body.size())));
  if (!SendHead(status, reason, all)) return false;
  return request_.method == "HEAD" || Send(body);
}

bool HttpExchange::Pause(std::chrono::milliseconds d) {
  pollfd p{conn_.stop_fd, POLLIN, 0};
  const auto deadline = Clock::now() + d;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    const int r = poll(&p, 1, int(left.count()));
    if (r > 0) return false;
  }
}

bool HttpExchange::WaitForPeerClose(std::chrono::milliseconds max) {
  const auto deadline = Clock::now() + max;
  char buf[4096];
  for (;;) {
    const int w = conn_.WaitReadable(deadline);
    if (w <= 0) return false;
    if (conn_.Recv(buf, sizeof buf) <= 0) return true;
  }
}

HttpHandler Reply(int status, std::string reason, std::string body, HeaderList headers) {
  return [=](HttpExchange& ex) { ex.Respond(status, reason, body, headers); };
}

// ---------------------------------------------------------------------------
// LoopbackHttpServer

LoopbackHttpServer::LoopbackHttpServer() { Start(false, {}); }

LoopbackHttpServer::LoopbackHttpServer(const TlsServerFiles& tls) { Start(true, tls); }

LoopbackHttpServer::~LoopbackHttpServer() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : stop_pipe_)
    if (fd >= 0) close(fd);
}

void LoopbackHttpServer::Start(bool tls, const TlsServerFiles& files) {
  signal(SIGPIPE, SIG_IGN);  // a TLS write to a closed peer must not end the tests
  tls_ = tls;
  fallback_ = Reply(404, "Not Found", "not found");
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
    ssl_ctx_ = ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test server's certificate or key");
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

std::string LoopbackHttpServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + platform::IntToStr(port_);
}

std::string LoopbackHttpServer::Url(std::string_view target) const { return BaseUrl() + std::string(target); }

void LoopbackHttpServer::Route(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void LoopbackHttpServer::SetFallback(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackHttpServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool LoopbackHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds max) const {
  std::unique_lock lock(mutex_);
  return requests_cv_.wait_for(lock, max, [&] { return requests_.size() >= n; });
}

void LoopbackHttpServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  const char byte = 1;
  [[maybe_unused]] ssize_t w = write(stop_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : open_)
      if (auto c = weak.lock()) shutdown(c->fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void LoopbackHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetSocketTimeouts(fd);
    auto conn = std::make_shared<HttpExchange::Connection>();
    conn->fd = fd;
    conn->stop_fd = stop_pipe_[0];
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // conn closes its socket
    open_.push_back(conn);
    workers_.emplace_back([this, conn] { Serve(conn); });
  }
}

void LoopbackHttpServer::Serve(std::shared_ptr<HttpExchange::Connection> conn) {
  if (tls_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    if (!conn->ssl) return;
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {  // the client refused the certificate, say
      ERR_clear_error();
      return;
    }
  }

  // Request line and headers.
  const auto deadline = Clock::now() + kSilenceLimit;
  std::string data;
  char buf[16384];
  size_t head_end;
  for (;;) {
    head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (data.size() > kMaxRequestHead || conn->WaitReadable(deadline) != 1) return;
    const ssize_t r = conn->Recv(buf, sizeof buf);
    if (r <= 0) return;
    data.append(buf, size_t(r));
  }
  const std::vector<std::string> lines = platform::SplitLines(std::string_view(data).substr(0, head_end));
  if (lines.empty()) return;
  RecordedRequest req;
  {
    const std::string& first = lines[0];
    const size_t a = first.find(' ');
    const size_t b = first.rfind(' ');
    if (a == std::string::npos || b == a) return;
    req.method = first.substr(0, a);
    req.target = first.substr(a + 1, b - a - 1);
    req.version = first.substr(b + 1);
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(lines[i].substr(0, colon), Trim(std::string_view(lines[i]).substr(colon + 1)));
  }

  // Body: exactly Content-Length bytes.
  const int32_t length = platform::ToInteger(req.Header("Content-Length").value_or("0"), 0);
  req.body = data.substr(head_end + 4);
  while (req.body.size() < size_t(std::max(length, 0))) {
    if (conn->WaitReadable(deadline) != 1) return;
    const ssize_t r = conn->Recv(buf, sizeof buf);
    if (r <= 0) return;
    req.body.append(buf, size_t(r));
  }
  if (length >= 0 && req.body.size() > size_t(length)) req.body.resize(size_t(length));

  HttpHandler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    auto it = routes_.find(req.Path());
    handler = it != routes_.end() ? it->second : fallback_;
  }
  requests_cv_.notify_all();

  HttpExchange exchange(*conn, std::move(req));
  try {
    if (handler) handler(exchange);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loopback server: handler failed: %s\n", e.what());
  }
  if (conn->ssl) SSL_shutdown(conn->ssl);
  shutdown(conn->fd, SHUT_WR);
}

}  // namespace ps5x::test

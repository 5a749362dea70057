// An HTTP/1.1 server for tests, on 127.0.0.1 with an ephemeral port, with
// exact control over the bytes and the timing of each answer.
//
// The server runs in the test process: one thread accepts, and every
// connection gets a thread of its own that reads one request (header and a
// Content-Length body), records it, runs the handler routed for its path and
// then closes the connection. A handler writes its answer through an
// HttpExchange: a whole response in one call, or a header, blocks of body,
// pauses and stalls in any order. Every request is recorded (method, target,
// headers, body) for later assertions.
//
// Optionally the server speaks TLS (the certificate and key files of
// tls_test_files.h), so the same handlers serve https.
//
// Threading: routes may be set and requests read from any thread, at any
// time. Handlers run on the connection threads. Stop() (also run by the
// destructor) wakes every pause and stall, closes the connections and joins
// all threads; a handler then sees Send() and Pause() answer false.
//
// Bounds: reading a request gives up after 10 s of silence; a send blocked
// for 10 s fails; WaitForPeerClose and Pause take their own bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ps5x::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as received.
struct RecordedRequest {
  std::string method;   // "GET", "POST", "HEAD", ...
  std::string target;   // as in the request line: "/path?query" (or an absolute URL)
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order received, names and values as sent
  std::string body;     // the Content-Length bytes that followed the header

  // target up to the first "?" / after it ("" when there is none).
  std::string Path() const;
  std::string Query() const;
  // Value of the first header with this name (ASCII case ignored), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // How many headers have this name.
  size_t HeaderCount(std::string_view name) const;
};

// One connection's request and the means to answer it.
class HttpExchange {
 public:
  const RecordedRequest& Request() const { return request_; }

  // Sends raw bytes. False when the peer has gone or the server stops.
  bool Send(std::string_view bytes);
  // Sends the status line, the given headers, "Connection: close" and the
  // empty line. A Content-Length, if wanted, is one of the given headers.
  bool SendHead(int status, std::string_view reason, const HeaderList& headers = {});
  // A complete answer: SendHead with a Content-Length of body, then the body.
  bool Respond(int status, std::string_view reason, std::string_view body, const HeaderList& headers = {});
  // Sleeps; false (early) when the server stops.
  bool Pause(std::chrono::milliseconds d);
  // Waits until the client closes the connection (true) or max passes or the
  // server stops (false). Data the client sends meanwhile is discarded.
  bool WaitForPeerClose(std::chrono::milliseconds max);

 private:
  friend class LoopbackHttpServer;
  struct Connection;
  HttpExchange(Connection& c, RecordedRequest r) : conn_(c), request_(std::move(r)) {}
  Connection& conn_;
  RecordedRequest request_;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// Handler that answers every request with the same complete response.
HttpHandler Reply(int status, std::string reason, std::string body, HeaderList headers = {});

struct TlsServerFiles {
  std::string cert_file;  // PEM: the server certificate (and its chain)
  std::string key_file;   // PEM: its private key
};

class LoopbackHttpServer {
 public:
  // Starts listening at once; throws std::runtime_error on failure.
  LoopbackHttpServer();
  explicit LoopbackHttpServer(const TlsServerFiles& tls);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Handler for requests whose Path() is exactly path (any method).
  void Route(const std::string& path, HttpHandler handler);
  // Handler for every other path; by default 404 "Not Found".
  void SetFallback(HttpHandler handler);

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for a TLS server), and that plus target.
  std::string BaseUrl() const;
  std::string Url(std::string_view target) const;

  // The requests received so far, in the order their reading completed.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests have been received; false after max.
  bool WaitForRequests(size_t n, std::chrono::milliseconds max) const;

  // Stops serving (see the top of this file). Idempotent.
  void Stop();

 private:
  void Start(bool tls, const TlsServerFiles& files);
  void AcceptLoop();
  void Serve(std::shared_ptr<HttpExchange::Connection> conn);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // readable once Stop() has begun
  void* ssl_ctx_ = nullptr;      // SSL_CTX* of a TLS server
  uint16_t port_ = 0;
  bool tls_ = false;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable requests_cv_;
  std::map<std::string, HttpHandler> routes_;
  HttpHandler fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<std::weak_ptr<HttpExchange::Connection>> open_;
  bool stopping_ = false;
};

}  // namespace ps5x::test

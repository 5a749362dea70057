// HTTP client of the machine threads, on libcurl.
//
// Threading and ownership. One HttpClient per machine thread: it is created,
// used and destroyed on that thread only. Get(), Post() and Head() are
// synchronous: each returns when its request has ended, and while it waits it
// keeps serving the calling thread's MessageQueue, so the thread's timers fire
// and calls posted to it run during the wait. Every event handler runs on the
// client's thread: the response events from inside libcurl's callbacks, timer
// handlers and posted calls from inside the wait. Any of them may call Abort();
// a handler may also block (in Synchronize, say) or process messages itself.
// A handler must not destroy the client; starting another request on it
// throws std::logic_error. While a request runs, the client owns the wake
// hook of the thread's queue (MessageQueue::SetWakeHook) and clears it at
// the end. libcurl is loaded and initialised once per process, by the first
// client (a process that makes no request never loads it).
// Open connections are kept for the client's later requests where the server
// allows it.
//
// Large bodies. The response body is held whole in ResponseBody (a spool
// with a bound on what it holds excepted, see SpoolBodyTo). A caller
// that knows how large a body will be (an announced length) reserves room
// for it with ReserveBody: fresh memory filled page by page costs more than
// receiving the data, so the room is asked to be backed by huge pages and is
// faulted in a stretch at a time just ahead of the data. A caller that wants
// the body as a file as well has it written while it arrives (SpoolBodyTo):
// a writer thread of the client's own puts every block into a file beside
// the target, and at the end the caller either keeps that file (it takes the
// target's place) or drops it. Both are the client's: the layers above it
// never call the operating system for a download.
//
// Compression. Every request asks for "gzip, deflate" (and "br" where this
// libcurl has brotli) in Accept-Encoding, and a body sent with one of those
// content codings is undone before it reaches ResponseBody and OnDocData:
// the layers above always see the body itself. RcvdHeader() still shows the
// header as sent (Content-Encoding, and a Content-Length that counts the
// coded bytes: BodyBytesOnWire() is the count to hold against it). A coded
// body that cannot be undone ends the request like a broken connection.
//
// What the client does not do: follow relocations, keep cookies, convert
// character encodings (the body's bytes are delivered as they are), limit
// the size of headers or bodies (memory is the limit), or time out on its own
// (the caller guards requests with its own timer and Abort()).
// It speaks HTTP/1.1 (so every status line has its reason phrase) over http
// and https; certificates are always verified.
//
// Failures. A request that ends with a status of 400 or more throws
// EHttpError(status, reason phrase) after the whole body has been delivered.
// A connection failure throws EHttpError(404, reason): the reason is "can't
// resolve hostname to IP address" when the host or the proxy has no address,
// otherwise libcurl's own error text. Abort() makes the waiting request throw
// EHttpError(404, "Connection aborted on request"). An exception thrown by an
// event handler ends the request and leaves the call in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct sockaddr;

namespace ps5x::platform {

class BodySpool;

// A request ended with an HTTP error: a status of 400 or more, or the failure
// of the connection (code 404). what() is "code: reason".
class EHttpError : public std::runtime_error {
 public:
  EHttpError(int code, std::string reason);
  int Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// libcurl is loaded at the first request, not linked. Loads it now and
// answers why it cannot be used (empty when it can), so that a program can
// say so at its start instead of failing at its first request. Any thread.
std::string HttpLibraryProblem();

class HttpClient {
 public:
  // Reason texts of the errors the client raises itself.
  static constexpr const char* kAbortedReason = "Connection aborted on request";
  static constexpr const char* kUnresolvedReason = "can't resolve hostname to IP address";
  static constexpr const char* kRelocationNotTakenReason = "Relocation not taken over";
  static constexpr const char* kRefusedAddressReason = "Address refused";
  // Content type of the body of Post().
  static constexpr const char* kPostContentType = "application/x-www-form-urlencoded";
  // How long a relocation answer waits for Abort() by default (see
  // OnLocationChange).
  static constexpr std::chrono::milliseconds kRelocationWaitLimit{30000};

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Frees what the TLS library keeps for the calling thread. A thread that
  // made requests calls it as its last step when something may wait for it
  // to end: the library's own clean-up runs only after the thread's function
  // has returned, and a process ending in between would leave it behind.
  // Nothing happens when no client was ever made. Any thread.
  static void ReleaseThreadState();

  // Settings, read when a request starts.
  std::string URL;            // absolute http or https URL (no scheme: http)
  std::string Proxy;          // proxy host name or address; empty: direct
                              // (proxy variables of the environment are ignored)
  std::string ProxyPort;      // decimal; empty or not a port number: 80
  std::string ProxyUsername;  // non-empty: basic authentication to the proxy
  std::string ProxyPassword;
  std::string Agent;   // User-Agent value; empty: no User-Agent header
  std::string Cookie;  // Cookie header value; empty: no Cookie header
  std::string CAFile;  // PEM file of trusted CAs; empty: the system's
  // Bound of the wait after a relocation answer (see OnLocationChange).
  std::chrono::milliseconds RelocationWaitLimit = kRelocationWaitLimit;
  // Addresses the request may not connect to, checked for every connection
  // it opens (the proxy's included), at the address after name resolution:
  // RefusedLoopbackPort (non-zero): no address of this machine at that port
  // (a program's own server); RefuseLocalAddresses: no address of this
  // machine or of the local network at all (net_address.h). A refused
  // connection ends the request with EHttpError(404, kRefusedAddressReason)
  // and AddressRefused() true.
  uint16_t RefusedLoopbackPort = 0;
  bool RefuseLocalAddresses = false;

  // Body of Post(), sent as it is with kPostContentType. The caller fills it
  // before the request and leaves it alone until the request has ended.
  std::string RequestBody;
  // The response body is appended here block by block (relocation answers
  // excepted). The client never empties it: the caller does, before a request.
  std::string ResponseBody;

  // Events, all on the client's thread; an unset event is skipped.
  // The final response header has been read (interim 1xx headers and a
  // proxy's CONNECT answer are not reported); RcvdHeader() holds its lines.
  std::function<void()> OnHeaderEnd;
  // The body of an answer begins: fired right after OnHeaderEnd for every
  // answer that is not a relocation hand-over, also for empty bodies and HEAD.
  std::function<void()> OnDocBegin;
  // A block of the body, already appended to ResponseBody: everything that
  // arrived in one turn of the wait (when the network keeps up, several of
  // libcurl's receive buffers at once, so a fast download costs the layer
  // above a few events rather than one per 16 KiB), or up to where a spool
  // with a bound empties ResponseBody.
  std::function<void(const char* data, size_t n)> OnDocData;
  // The body has been received completely (not fired when the request fails
  // or is aborted after OnDocBegin).
  std::function<void()> OnDocEnd;
  // Relocation hand-over: an answer with a 3xx status and a Location header
  // fires OnHeaderEnd, then OnLocationChange, and then, like a client that has
  // started to follow the relocation itself, the request goes on waiting and
  // serving the thread's messages (that answer's body is not delivered) until
  // Abort() is called; it then throws the "Connection aborted on request"
  // error. The caller is expected to abort and repeat the request itself. When
  // no Abort() comes within RelocationWaitLimit, the request throws
  // EHttpError(404, kRelocationNotTakenReason) instead, so a thread never hangs.
  // A 3xx answer without Location is an ordinary answer.
  std::function<void()> OnLocationChange;

  // Synchronous requests to URL; see the top of this file.
  void Get();
  void Post();
  void Head();

  // Ends the running request: it throws the "Connection aborted on request"
  // error. Without a running request (or once its body has ended) it does
  // nothing. Client's thread only.
  void Abort();

  // 0 from the start of every request until its final header has been read,
  // then that header's status; readable after the request.
  int StatusCode() const { return status_code_; }
  // Reason phrase of the final status line ("" until it has been read).
  const std::string& ReasonPhrase() const { return reason_phrase_; }
  // Lines of the final response header, the status line first, without line
  // breaks and without the empty line that ends the header.
  const std::vector<std::string>& RcvdHeader() const { return rcvd_header_; }

  // Bytes of the running (or last) request's body as they came over the
  // connection, before a content coding was undone; for a body without one
  // the bytes delivered so far. Client's thread.
  int64_t BodyBytesOnWire() const;

  // True while a request is running (also inside its event handlers).
  bool Busy() const { return busy_; }
  // True when the last request ended because a connection was refused by
  // RefusedLoopbackPort or RefuseLocalAddresses.
  bool AddressRefused() const { return address_refused_; }

  // Room for bytes more of body in ResponseBody, reserved at once (a hint:
  // when the memory cannot be had, the body grows as it arrives). Fresh room
  // is faulted in a stretch ahead of the data as the body arrives, never all
  // at once: an announced length is the remote side's word. Client's thread;
  // also from inside OnHeaderEnd.
  void ReserveBody(size_t bytes);
  // The most body the caller lets ResponseBody hold before it ends the
  // request (SIZE_MAX: no bound). The block that takes the body past it is
  // handed to OnDocData at once, not after the rest of what the connection
  // has ready, so the caller can end the answer there; and room grown as a
  // body arrives goes straight to this plus one receive block once doubling
  // would reach it, so the body never moves (and is never held twice) near
  // the bound. Set before Get/Post; client's thread.
  size_t BodyGrowthLimit = SIZE_MAX;

  // From now on, every block of body appended to ResponseBody is also written
  // to a temporary file beside nativePath ("<nativePath>.ps5x-part"), across
  // requests, until KeepSpooledBody or DropSpooledBody. The file is written
  // from ResponseBody itself: while a spool runs, the caller leaves
  // ResponseBody alone. Replaces a spool that was running (its file is
  // removed). False when the file cannot be made (nothing is spooled then;
  // the caller writes the body itself).
  // A spool started on an empty ResponseBody holds at most heldLimit bytes
  // of the body in memory: a block that would take ResponseBody past it
  // first has what ResponseBody holds delivered, written to the file and
  // emptied out of ResponseBody, so a download of any size costs that much
  // memory and the body is whole in the file only (BodyHeldWhole() false).
  bool SpoolBodyTo(const std::string& nativePath, size_t heldLimit = SIZE_MAX);
  // Waits until every spooled block is in the file. When the file holds
  // exactly the body (ResponseBody and what was emptied out of it) and
  // nativePath is the spool's target, the file takes the target's place (an
  // existing target is replaced) and the answer is true. Otherwise false, and
  // the spooled file is removed. The spool ends.
  bool KeepSpooledBody(const std::string& nativePath);
  // Ends the spool and removes its file; nothing when none runs.
  void DropSpooledBody();
  // False when the running spool has emptied body out of ResponseBody
  // (ResponseBody then holds only the body's latest blocks); true otherwise.
  bool BodyHeldWhole() const { return emptied_ == 0; }

 private:
  enum class Method { kGet, kPost, kHead };
  struct Wake;  // the handle the thread's wake hook uses

  void Run(Method method);
  void Configure(Method method);
  void WaitForTransfer();
  void WaitForAbortAfterRelocation();
  void ReleaseTransfer();
  void Fire(const std::function<void()>& event);

  // libcurl callbacks.
  static size_t HeaderCallback(char* data, size_t size, size_t n, void* self);
  static size_t WriteCallback(char* data, size_t size, size_t n, void* self);
  size_t OnHeaderLine(const char* data, size_t n);
  void DeliverBody();
  size_t OnBody(const char* data, size_t n);
  void EmptyHeldBody();
  void GrowBody(size_t n);
  // True (and AddressRefused() from now on) when the connection the request
  // is about to open to address is one it may not open.
  bool RefuseConnection(const sockaddr* address);

  std::thread::id owner_;
  void* easy_ = nullptr;   // CURL*
  void* multi_ = nullptr;  // CURLM*
  std::shared_ptr<Wake> wake_;
  void* header_list_ = nullptr;  // curl_slist*
  char error_buffer_[256 + 1] = {};

  // State of the running request.
  bool busy_ = false;
  bool aborted_ = false;
  bool header_done_ = false;
  bool relocating_ = false;
  bool doc_begun_ = false;
  bool address_refused_ = false;
  std::exception_ptr handler_error_;
  std::vector<std::string> pending_header_;  // header block being read
  size_t undelivered_from_ = 0;              // ResponseBody from here on awaits OnDocData
  size_t faulted_until_ = 0;                 // ResponseBody's room faulted in up to here (0: none)
  size_t spooled_from_ = 0;                  // ResponseBody from here on goes to the spool
  size_t held_limit_ = SIZE_MAX;             // the spool's bound on ResponseBody
  size_t emptied_ = 0;                       // body the spool has emptied out of ResponseBody
  std::unique_ptr<BodySpool> spool_;
  int status_code_ = 0;
  std::string reason_phrase_;
  std::vector<std::string> rcvd_header_;
};

}  // namespace ps5x::platform

#include "platform/http_client.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <curl/curl.h>

#include "platform/body_spool.h"
#include "platform/message_loop.h"
#include "platform/net_address.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::platform {

namespace {

// Upper bound of one poll: the wait wakes at least this often even when no
// timer is due and nothing was posted (a safety net only; posted calls wake
// the poll at once through the queue's wake hook).
constexpr std::chrono::milliseconds kMaxPollWait{5000};
// Size of libcurl's receive buffer, and so the largest OnDocData block.
constexpr long kReceiveBufferSize = 64 * 1024;

// libcurl, loaded when the first client is made rather than at program start:
// a process that never makes a request (ps5x-run for most scripts) does not
// pay for loading it and the TLS and authentication libraries it brings
// along (some thirty shared libraries, 15-20 ms of start-up on this machine).
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_version_info) version_info;
};

// Set once libcurl is loaded and initialised.
std::atomic<bool> g_curl_loaded{false};

CurlApi LoadCurl() {
  void* lib = nullptr;
  for (const char* name : {"libcurl.so.4", "libcurl.so"})
    if ((lib = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL))) break;
  if (!lib) throw std::runtime_error(std::string("libcurl could not be loaded: ") + ::dlerror());
  CurlApi api{};
  auto load = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(lib, name));
    if (!function) throw std::runtime_error(std::string("libcurl lacks ") + name);
  };
  load(api.global_init, "curl_global_init");
  load(api.easy_init, "curl_easy_init");
  load(api.easy_cleanup, "curl_easy_cleanup");
  load(api.easy_reset, "curl_easy_reset");
  load(api.easy_setopt, "curl_easy_setopt");
  load(api.easy_getinfo, "curl_easy_getinfo");
  load(api.easy_strerror, "curl_easy_strerror");
  load(api.multi_init, "curl_multi_init");
  load(api.multi_cleanup, "curl_multi_cleanup");
  load(api.multi_add_handle, "curl_multi_add_handle");
  load(api.multi_remove_handle, "curl_multi_remove_handle");
  load(api.multi_perform, "curl_multi_perform");
  load(api.multi_info_read, "curl_multi_info_read");
  load(api.multi_poll, "curl_multi_poll");
  load(api.multi_wakeup, "curl_multi_wakeup");
  load(api.multi_strerror, "curl_multi_strerror");
  load(api.slist_append, "curl_slist_append");
  load(api.slist_free_all, "curl_slist_free_all");
  load(api.version_info, "curl_version_info");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
  g_curl_loaded = true;
  return api;
}

// Loaded and initialised once per process, by the first client (a failed
// attempt is tried again by the next one). The library stays loaded.
const CurlApi& Curl() {
  static const CurlApi api = LoadCurl();
  return api;
}

void GlobalInit() { Curl(); }

}  // namespace

std::string HttpLibraryProblem() {
  try {
    GlobalInit();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

namespace {

// The content codings asked for: gzip and deflate always (libcurl needs zlib
// for HTTP), br where this libcurl was built with brotli. libcurl undoes the
// coding before the body reaches the write callback.
const char* AcceptedEncodings() {
  static const bool brotli = (Curl().version_info(CURLVERSION_NOW)->features & CURL_VERSION_BROTLI) != 0;
  return brotli ? "gzip, deflate, br" : "gzip, deflate";
}

// Fresh memory for a large body is filled page by page, and a fault for
// every 4 KiB page costs more than receiving the data (several times so on
// virtual machines). Huge pages make that a fault per 2 MiB; where the
// system gives none, the room just ahead of the data is faulted in with one
// call per stretch instead of a trap per page. Only a stretch beyond what has
// arrived: memory is committed only as the body really comes.
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
constexpr uintptr_t kPage = 4096;
constexpr size_t kFaultAhead = size_t(32) << 20;

void AdviseHugePages(std::string& buffer) {
  if (buffer.capacity() < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t to = (begin + buffer.capacity()) & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Faults in the room of buffer up to a stretch beyond its data, once half of
// the last stretch has been used up. faultedUntil is where the last call got.
void FaultInAhead(std::string& buffer, size_t& faultedUntil) {
#ifdef MADV_POPULATE_WRITE
  const size_t want = std::min(buffer.size() + kFaultAhead, buffer.capacity());
  if (faultedUntil >= want || faultedUntil > buffer.size() + kFaultAhead / 2) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t from = (begin + std::max(faultedUntil, buffer.size()) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (begin + want) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  faultedUntil = want;
#else
  (void)buffer;
  (void)faultedUntil;
#endif
}

CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

// Reads "HTTP/x.y NNN reason" into code and reason; false when it is not a
// status line.
bool ParseStatusLine(std::string_view line, int& code, std::string& reason) {
  if (!StartsWithText(line, "HTTP/")) return false;
  size_t p = line.find(' ');
  if (p == std::string_view::npos) return false;
  while (p < line.size() && line[p] == ' ') ++p;
  int value = 0;
  size_t digits = 0;
  while (p < line.size() && IsDigit(line[p]) && digits < 3) {
    value = value * 10 + (line[p] - '0');
    ++p;
    ++digits;
  }
  if (digits != 3) return false;
  if (p < line.size() && line[p] == ' ') ++p;
  code = value;
  reason.assign(line.substr(p));
  return true;
}

bool HasLocationHeader(const std::vector<std::string>& lines) {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!StartsWithText(line, "Location:")) continue;
    std::string_view value = line.substr(9);
    if (value.find_first_not_of(" \t") != std::string_view::npos) return true;
  }
  return false;
}

int ProxyPortNumber(const std::string& text) {
  const int32_t port = ToInteger(text, 0);
  return (port >= 1 && port <= 65535) ? port : 80;
}

}  // namespace

EHttpError::EHttpError(int code, std::string reason)
    : std::runtime_error(IntToStr(code) + ": " + reason), code_(code), reason_(std::move(reason)) {}

// The queue's wake hook may run on any thread and may still be on its way
// when the client goes: it reaches the multi handle only through this, under
// its lock, and the client clears the handle before cleaning it up.
struct HttpClient::Wake {
  std::mutex mutex;
  CURLM* multi = nullptr;
};

void HttpClient::ReleaseThreadState() {
  if (!g_curl_loaded) return;
  // libcurl's TLS library, OpenSSL, keeps an error state per thread that it
  // frees in its thread-exit handler. The library is already loaded with
  // libcurl, so this only looks it up; another TLS library has nothing here.
  using ThreadStop = void (*)();
  static const ThreadStop stop = [] {
    void* crypto = ::dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
    return crypto ? reinterpret_cast<ThreadStop>(::dlsym(crypto, "OPENSSL_thread_stop")) : nullptr;
  }();
  if (stop) stop();
}

HttpClient::HttpClient() : owner_(std::this_thread::get_id()) {
  GlobalInit();
  easy_ = Curl().easy_init();
  multi_ = Curl().multi_init();
  if (!easy_ || !multi_) {
    if (easy_) Curl().easy_cleanup(Easy(easy_));
    if (multi_) Curl().multi_cleanup(Multi(multi_));
    throw std::runtime_error("libcurl could not create a transfer");
  }
  wake_ = std::make_shared<Wake>();
  wake_->multi = Multi(multi_);
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(wake_->mutex);
    wake_->multi = nullptr;
  }
  Curl().multi_cleanup(Multi(multi_));
  Curl().easy_cleanup(Easy(easy_));
  Curl().slist_free_all(static_cast<curl_slist*>(header_list_));
}

void HttpClient::Get() { Run(Method::kGet); }
void HttpClient::Post() { Run(Method::kPost); }
void HttpClient::Head() { Run(Method::kHead); }

int64_t HttpClient::BodyBytesOnWire() const {
  curl_off_t bytes = 0;
  Curl().easy_getinfo(Easy(easy_), CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  return int64_t(bytes);
}

void HttpClient::Abort() {
  if (busy_) aborted_ = true;
}

void HttpClient::Configure(Method method) {
  CURL* e = Easy(easy_);
  Curl().easy_reset(e);  // keeps the open connections for reuse
  error_buffer_[0] = '\0';
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_URL, URL.c_str());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "http");
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, AcceptedEncodings());
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClient::HeaderCallback);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::WriteCallback);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Every connection of a request is opened here, so that the address it
  // goes to, once resolved, is checked before anything is sent.
  curl_opensocket_callback openSocket = [](void* self, curlsocktype purpose, curl_sockaddr* a) -> curl_socket_t {
    if (purpose != CURLSOCKTYPE_IPCXN || static_cast<HttpClient*>(self)->RefuseConnection(&a->addr))
      return CURL_SOCKET_BAD;
    return ::socket(a->family, a->socktype, a->protocol);
  };
  Curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  Curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  if (!CAFile.empty()) Curl().easy_setopt(e, CURLOPT_CAINFO, CAFile.c_str());

  if (Proxy.empty()) {
    Curl().easy_setopt(e, CURLOPT_PROXY, "");  // also ignores *_proxy variables
  } else {
    Curl().easy_setopt(e, CURLOPT_PROXY, Proxy.c_str());
    Curl().easy_setopt(e, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    Curl().easy_setopt(e, CURLOPT_PROXYPORT, long(ProxyPortNumber(ProxyPort)));
    if (!ProxyUsername.empty()) {
      Curl().easy_setopt(e, CURLOPT_PROXYUSERNAME, ProxyUsername.c_str());
      Curl().easy_setopt(e, CURLOPT_PROXYPASSWORD, ProxyPassword.c_str());
      Curl().easy_setopt(e, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    }
  }
  if (!Agent.empty()) Curl().easy_setopt(e, CURLOPT_USERAGENT, Agent.c_str());
  if (!Cookie.empty()) Curl().easy_setopt(e, CURLOPT_COOKIE, Cookie.c_str());

  Curl().slist_free_all(static_cast<curl_slist*>(header_list_));
  curl_slist* headers = nullptr;
  headers = Curl().slist_append(headers, "Expect:");  // no 100-continue round trip
  if (method == Method::kPost)
    headers = Curl().slist_append(headers, (std::string("Content-Type: ") + kPostContentType).c_str());
  header_list_ = headers;
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  switch (method) {
    case Method::kGet: Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
    case Method::kPost:
      Curl().easy_setopt(e, CURLOPT_POST, 1L);
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(RequestBody.size()));
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, RequestBody.data());
      break;
    case Method::kHead: Curl().easy_setopt(e, CURLOPT_NOBODY, 1L); break;
  }
}

void HttpClient::Run(Method method) {
  if (std::this_thread::get_id() != owner_) throw std::logic_error("HttpClient used on a thread other than its own");
  if (busy_) throw std::logic_error("HttpClient: a request is already running");

  busy_ = true;
  aborted_ = false;
  header_done_ = false;
  relocating_ = false;
  doc_begun_ = false;
  address_refused_ = false;
  handler_error_ = nullptr;
  pending_header_.clear();
  undelivered_from_ = ResponseBody.size();
  status_code_ = 0;
  reason_phrase_.clear();
  rcvd_header_.clear();

  // Whatever way the request ends (an exception from a timer handler
  // included), the transfer is detached and the client is free again.
  struct Done {
    HttpClient* c;
    ~Done() {
      c->ReleaseTransfer();
      c->busy_ = false;
    }
  } done{this};

  Configure(method);
  const CURLMcode added = Curl().multi_add_handle(Multi(multi_), Easy(easy_));
  if (added != CURLM_OK) throw EHttpError(404, Curl().multi_strerror(added));
  MessageQueue::Current().SetWakeHook([wake = wake_] {
    std::lock_guard lock(wake->mutex);
    if (wake->multi) Curl().multi_wakeup(wake->multi);
  });

  WaitForTransfer();
}

void HttpClient::ReleaseTransfer() {
  MessageQueue::Current().SetWakeHook({});
  Curl().multi_remove_handle(Multi(multi_), Easy(easy_));  // harmless when not added
}

void HttpClient::WaitForTransfer() {
  auto& queue = MessageQueue::Current();
  CURLM* multi = Multi(multi_);
  bool finished = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    if (aborted_ || handler_error_) break;
    int running = 0;
    const CURLMcode mc = Curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) throw EHttpError(404, Curl().multi_strerror(mc));
    DeliverBody();
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || aborted_ || handler_error_) break;

    // The thread's posted calls and due timers, then sleep in libcurl's poll
    // until a socket is ready, libcurl's own timer is due, the thread's next
    // timer is due or a call is posted (the wake hook interrupts the poll; a
    // wake-up that comes before the poll is kept for it).
    queue.ProcessMessages();
    if (aborted_) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPollWait);
    const auto toTimer = queue.TimeToNextTimer();
    if (toTimer < wait) wait = std::chrono::ceil<std::chrono::milliseconds>(toTimer);
    Curl().multi_poll(multi, nullptr, 0, int(wait.count()), nullptr);
  }
  Curl().multi_remove_handle(multi, Easy(easy_));

  if (handler_error_) std::rethrow_exception(std::exchange(handler_error_, nullptr));
  if (aborted_) throw EHttpError(404, kAbortedReason);
  if (relocating_) {
    WaitForAbortAfterRelocation();
    return;
  }
  if (result != CURLE_OK) {
    if (address_refused_) throw EHttpError(404, kRefusedAddressReason);
    if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY)
      throw EHttpError(404, kUnresolvedReason);
    std::string text = error_buffer_;
    if (text.empty()) text = Curl().easy_strerror(result);
    throw EHttpError(404, text);
  }
  if (doc_begun_ && OnDocEnd) {
    auto call = OnDocEnd;
    call();
  }
  if (status_code_ >= 400) throw EHttpError(status_code_, reason_phrase_);
}

void HttpClient::WaitForAbortAfterRelocation() {
  auto& queue = MessageQueue::Current();
  const auto deadline = Clock::now() + RelocationWaitLimit;
  queue.ProcessMessages();
  while (!aborted_) {
    if (Clock::now() >= deadline) throw EHttpError(404, kRelocationNotTakenReason);
    queue.WaitAndProcess(deadline);
  }
  throw EHttpError(404, kAbortedReason);
}

void HttpClient::Fire(const std::function<void()>& event) {
  if (!event) return;
  try {
    auto call = event;  // the handler may replace the event it runs from
    call();
  } catch (...) {
    if (!handler_error_) handler_error_ = std::current_exception();
  }
}

bool HttpClient::RefuseConnection(const sockaddr* address) {
  const AddressReach reach = SocketAddressReach(address);
  uint16_t port = 0;
  if (address->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  const bool refused = (RefuseLocalAddresses && reach != AddressReach::kOutside) ||
                       (RefusedLoopbackPort != 0 && reach == AddressReach::kLoopback && port == RefusedLoopbackPort);
  if (refused) address_refused_ = true;
  return refused;
}

size_t HttpClient::HeaderCallback(char* data, size_t size, size_t n, void* self) {
  return static_cast<HttpClient*>(self)->OnHeaderLine(data, size * n);
}

size_t HttpClient::WriteCallback(char* data, size_t size, size_t n, void* self) {
  return static_cast<HttpClient*>(self)->OnBody(data, size * n);
}

size_t HttpClient::OnHeaderLine(const char* data, size_t n) {
  if (header_done_) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == kLF || line.back() == kCR)) line.remove_suffix(1);
  if (!line.empty()) {
    pending_header_.emplace_back(line);
    return n;
  }
  if (pending_header_.empty()) return n;

  // The empty line: a header block is complete.
  int code = 0;
  std::string reason;
  if (!ParseStatusLine(pending_header_.front(), code, reason)) {
    long info = 0;
    Curl().easy_getinfo(Easy(easy_), CURLINFO_RESPONSE_CODE, &info);
    code = int(info);
  }
  if (code >= 100 && code < 200) {  // interim answer: the final one follows
    pending_header_.clear();
    return n;
  }
  header_done_ = true;
  status_code_ = code;
  reason_phrase_ = std::move(reason);
  rcvd_header_ = std::move(pending_header_);
  pending_header_.clear();

  Fire(OnHeaderEnd);
  if (aborted_ || handler_error_) return 0;
  if (code >= 300 && code < 400 && HasLocationHeader(rcvd_header_)) {
    relocating_ = true;
    Fire(OnLocationChange);
    return 0;  // the body of a relocation answer is not read
  }
  doc_begun_ = true;
  Fire(OnDocBegin);
  if (aborted_ || handler_error_) return 0;
  return n;
}

size_t HttpClient::OnBody(const char* data, size_t n) {
  if (aborted_ || handler_error_) return 0;
  if (spool_ && spooled_from_ == 0 && ResponseBody.size() + n > held_limit_ && !ResponseBody.empty()) {
    EmptyHeldBody();
    if (aborted_ || handler_error_) return 0;
  }
  if (faulted_until_ > 0) FaultInAhead(ResponseBody, faulted_until_);
  // The spool writes straight from the body: it must be done with it before
  // the body outgrows its room and moves.
  if (ResponseBody.size() + n > ResponseBody.capacity()) {
    if (spool_) spool_->Drain();
    GrowBody(n);
  }
  ResponseBody.append(data, n);
  if (ResponseBody.size() > BodyGrowthLimit) {
    DeliverBody();
    if (aborted_ || handler_error_) return 0;
  }
  return n;
}

// Room for n more bytes: doubled as a string grows, except that a growth
// that would reach the caller's bound goes straight to the bound plus one
// receive block, which the body does not outgrow before the caller ends it.
void HttpClient::GrowBody(size_t n) {
  const size_t needed = ResponseBody.size() + n;
  size_t room = std::max(needed, 2 * ResponseBody.capacity());
  if (BodyGrowthLimit != SIZE_MAX && room >= BodyGrowthLimit)
    room = std::max(needed, BodyGrowthLimit + size_t(kReceiveBufferSize) + 1);
  try {
    ResponseBody.reserve(room);
  } catch (const std::bad_alloc&) {
    return;  // the append then grows it as it can, or fails as it would have
  } catch (const std::length_error&) {
    return;
  }
  faulted_until_ = 0;  // the body moved: what was faulted in ahead is gone
}

// What ResponseBody holds goes to the caller and into the file first; the
// room stays for the blocks that follow.
void HttpClient::EmptyHeldBody() {
  DeliverBody();
  if (aborted_ || handler_error_) return;
  spool_->Drain();
  emptied_ += ResponseBody.size();
  ResponseBody.clear();
  undelivered_from_ = 0;
}

void HttpClient::ReserveBody(size_t bytes) {
  if (spool_ && spooled_from_ == 0) bytes = std::min(bytes, held_limit_ - std::min(held_limit_, ResponseBody.size()));
  const size_t want = ResponseBody.size() + bytes;
  if (want <= ResponseBody.capacity()) return;
  if (spool_) spool_->Drain();  // the body is about to move
  try {
    ResponseBody.reserve(want);
  } catch (const std::bad_alloc&) {
    return;  // only a hint: the body then grows as it arrives
  } catch (const std::length_error&) {
    return;
  }
  AdviseHugePages(ResponseBody);
  faulted_until_ = 0;
  FaultInAhead(ResponseBody, faulted_until_);
}

bool HttpClient::SpoolBodyTo(const std::string& nativePath, size_t heldLimit) {
  DropSpooledBody();
  auto spool = std::make_unique<BodySpool>(nativePath);
  if (!spool->Ok()) return false;
  spool_ = std::move(spool);
  spooled_from_ = ResponseBody.size();
  held_limit_ = std::max<size_t>(heldLimit, 1);
  return true;
}

bool HttpClient::KeepSpooledBody(const std::string& nativePath) {
  if (!spool_) return false;
  std::unique_ptr<BodySpool> spool = std::move(spool_);
  const size_t body = std::exchange(emptied_, 0) + ResponseBody.size();
  size_t spooled = 0;
  return spooled_from_ == 0 && spool->Target() == nativePath && spool->Finish(spooled) && spooled == body &&
         spool->Commit();
}

void HttpClient::DropSpooledBody() {
  spool_.reset();
  emptied_ = 0;
}

// Reports what arrived during the last turn of the wait as one block.
void HttpClient::DeliverBody() {
  if (ResponseBody.size() <= undelivered_from_ || aborted_ || handler_error_) return;
  const size_t from = std::exchange(undelivered_from_, ResponseBody.size());
  if (spool_) spool_->Add(ResponseBody.data() + from, ResponseBody.size() - from);
  if (!OnDocData) return;
  try {
    auto call = OnDocData;  // the handler may replace the event it runs from
    call(ResponseBody.data() + from, ResponseBody.size() - from);
  } catch (...) {
    if (!handler_error_) handler_error_ = std::current_exception();
  }
}

}  // namespace ps5x::platform

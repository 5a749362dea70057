// HTTP.GET, HTTP.POST and HTTP.HEAD: one request from the machine's thread,
// described by the machine's Http.* and Socket.* variables and answered into
// them, with the machine following relocations itself (carrying Http.Cookie)
// and guarding the request with its own inactivity time-out.
//
// Everything here runs on the machine's own thread: the client and both
// timers are made there, and their handlers run while a request waits and
// serves the thread's messages, so the fields need no lock.
//
// Hand-over of a relocation. The client fires OnHeaderEnd for the relocation
// answer (its Set-Cookie lines reach Http.Cookie there), then
// OnLocationChange, which stores the new address in Http.URL, sets
// relocation_pending_ and starts the 50 ms RelocationTimer. The client goes on
// waiting until that timer aborts it; the aborted request is ignored
// (cancelled_) and the retry loop asks for Http.URL with Http.Cookie.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/machine_repository.h"
#include "engine/body_spool.h"
#include "engine/machine_thread.h"
#include "platform/http_client.h"
#include "platform/message_loop.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::Copy;
using platform::CopyFrom;
using platform::EHttpError;
using platform::IntToStr;
using platform::Pos;
using platform::ToInteger;
using platform::UpperCase;

namespace {

constexpr const char* kDefaultAgent = "PS5X/A2.0";
constexpr int32_t kDefaultTimeoutMs = 10000;
constexpr uint32_t kRelocationDelayMs = 50;
constexpr size_t kMaxReserve = size_t(256) << 20;

std::mutex g_ca_mutex;
std::string g_ca_file;  // guarded by g_ca_mutex

std::string TrustedCAFile() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

// Blanks and control characters off both ends.
std::string TrimControls(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// A large body fills fresh memory page by page, and a fault for every 4 KiB
// page costs more than receiving the data (several times so on virtual
// machines). Asking for huge pages for the reserved room makes that a fault
// per 2 MiB. Only a hint: where the system declines, nothing changes.
void AdviseHugePages(std::string& buffer) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (buffer.capacity() < 2 * kHuge) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (begin + buffer.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Where huge pages are not to be had, the room just ahead of the data is
// faulted in with one call per stretch instead of a trap per page. Only a
// stretch beyond what has arrived: an announced length is the remote side's
// word, and memory is committed only as the body really comes.
constexpr size_t kFaultAhead = size_t(32) << 20;

void FaultInAhead(std::string& buffer, size_t& faultedUntil) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const size_t want = std::min(buffer.size() + kFaultAhead, buffer.capacity());
  // Again only once half of the stretch has been used up.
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

// Position of the last CR or LF before end, or npos.
size_t LastBreak(const char* d, size_t end, bool anyCR) {
  if (!anyCR) {
    const void* q = ::memrchr(d, platform::kLF, end);
    return q ? size_t(static_cast<const char*>(q) - d) : std::string::npos;
  }
  while (end > 0) {
    --end;
    if (d[end] == platform::kCR || d[end] == platform::kLF) return end;
  }
  return std::string::npos;
}

// Turns the received body into the text of Http.Source, in place: a NUL ends
// the text, every line break (CR LF, CR or LF) becomes CR LF, and the last
// line gets one too. Done in place and from the back because bodies may be
// large: the text only grows by one byte per lone CR or LF, and the front
// part that needs no change is not touched at all.
void MakeSourceText(std::string& s) {
  if (const size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  if (s.empty()) return;
  const char* b = s.data();
  const size_t n = s.size();
  size_t cr = 0, lf = 0, pairs = 0;
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, platform::kCR, size_t(b + n - p)))); ++p) {
    ++cr;
    if (p + 1 < b + n && p[1] == platform::kLF) ++pairs;
  }
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, platform::kLF, size_t(b + n - p)))); ++p) ++lf;
  const bool endsWithBreak = s.back() == platform::kCR || s.back() == platform::kLF;
  const size_t out = n + (cr - pairs) + (lf - pairs) + (endsWithBreak ? 0 : 2);
  if (out == n) return;

  s.resize(out);
  char* d = s.data();
  size_t r = n, w = out;  // read and write ends; w - r is what [0, r) still needs
  if (!endsWithBreak) {
    d[--w] = platform::kLF;
    d[--w] = platform::kCR;
  }
  while (w > r) {
    const size_t k = LastBreak(d, r, cr > 0);  // w > r: a lone break is left
    if (k == std::string::npos) break;
    const size_t tail = r - k - 1;
    std::memmove(d + w - tail, d + k + 1, tail);
    w -= tail;
    r = (d[k] == platform::kLF && k > 0 && d[k - 1] == platform::kCR) ? k - 1 : k;
    d[--w] = platform::kLF;
    d[--w] = platform::kCR;
  }
}

}  // namespace

std::string TMachineThread::StripLineBreaks(std::string_view text) { return platform::ReplaceAll(text, platform::kCRLF, ""); }

void TMachineThread::SetTrustedCAFile(std::string pemFile) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = std::move(pemFile);
}

bool TMachineThread::HttpGetCommand() { return HttpRequest(HttpKind::kGet); }
bool TMachineThread::HttpPostCommand() { return HttpRequest(HttpKind::kPost); }
bool TMachineThread::HttpHeadCommand() { return HttpRequest(HttpKind::kHead); }

void TMachineThread::SetVar(std::string_view name, std::string_view value) {
  item_->Repository->SetVariable(item_->Id, item_->ParentId, name, value);
}

// Made on the first request, so that starting a machine stays cheap.
void TMachineThread::PrepareHttpClient() {
  if (http_client_) return;
  auto client = std::make_unique<platform::HttpClient>();
  client->OnHeaderEnd = [this] { HttpHeaderEnd(); };
  client->OnDocBegin = [this] { HttpDocBegin(); };
  client->OnDocData = [this](const char* data, size_t n) { HttpDocData(data, n); };
  client->OnDocEnd = [this] { HttpDocEnd(); };
  client->OnLocationChange = [this] { HttpLocationChange(); };
  timeout_timer_ = std::make_unique<platform::Timer>([this] { HttpTimeoutTimer(); }, 1000);
  relocation_timer_ = std::make_unique<platform::Timer>([this] { HttpRelocationTimer(); }, kRelocationDelayMs);
  http_client_ = std::move(client);
}

// Neither timer may outlive its request: a time-out firing during a later
// statement would report a failure that belongs to no request.
void TMachineThread::StopHttpTimers() {
  if (timeout_timer_) timeout_timer_->SetEnabled(false);
  if (relocation_timer_) relocation_timer_->SetEnabled(false);
}

bool TMachineThread::HttpRequest(HttpKind kind) {
  PrepareHttpClient();
  auto& c = *http_client_;
  struct StopTimers {
    TMachineThread* t;
    ~StopTimers() { t->StopHttpTimers(); }
  } stopTimers{this};

  c.RequestBody.clear();
  c.ResponseBody.clear();
  bytes_received_ = 0;
  // Left over from an earlier request they would hide this one's failure
  // (cancelled_) or start a retry it never asked for (relocation_pending_).
  cancelled_ = false;
  relocation_pending_ = false;

  c.Proxy = Eval("Socket.ProxyHost");
  c.ProxyPort = Eval("Socket.ProxyPort");
  c.ProxyUsername = Eval("Socket.ProxyUserName");
  c.ProxyPassword = Eval("Socket.ProxyPassword");
  c.Agent = Eval("Http.UserAgent");
  if (c.Agent.empty()) c.Agent = Eval("Socket.UserAgent");
  if (c.Agent.empty()) c.Agent = kDefaultAgent;
  c.CAFile = TrustedCAFile();

  RaiseEvent("HttpStart", "");
  SetVar("Http.ErrorCode", "0");

  int32_t t = ToInteger(Eval("Http.TimeOut"), 1);
  if (t == 1) t = ToInteger(Eval("Socket.TimeOut"), 1);
  if (t == 1) t = kDefaultTimeoutMs;
  // A negative count is as good as none: like 0, it never fires.
  timeout_timer_->SetInterval(t > 0 ? uint32_t(t) : 0);
  timeout_timer_->SetEnabled(true);

  const std::string p = platform::ReplaceAll(Eval("Http.Parameters"), " ", "+");

  // A body to be saved goes to a file beside its target while it arrives, so
  // that a large download is not written out only once it is complete. What
  // is saved, and when, stays as below: only a complete body, put in place at
  // the end.
  const std::string spoolName = Eval("Http.Filename");
  std::unique_ptr<BodySpool> spool;
  if (!spoolName.empty() && platform::StaysInsideBase(spoolName)) {
    spool = std::make_unique<BodySpool>(platform::NativePath(item_->Repository->BasePath() + spoolName));
    if (!spool->Ok()) spool.reset();
  }
  struct SpoolHandle {
    TMachineThread* t;
    ~SpoolHandle() { t->body_spool_ = nullptr; }
  } spoolHandle{this};
  body_spool_ = spool.get();

  auto reportError = [&](const EHttpError& e) {
    relocation_pending_ = false;
    SetVar("Http.ErrorCode", IntToStr(e.Code()));
    RaiseEvent("HttpError", IntToStr(e.Code()) + ": " + e.Reason());
  };

  try {
    try {
      switch (kind) {
        case HttpKind::kPost:
          c.URL = StripLineBreaks(Eval("Http.URL"));
          c.RequestBody = p;
          c.Cookie = Eval("Http.Cookie");
          RaiseEvent("HttpPOST", c.URL + " >>> " + p);
          c.Post();
          break;
        case HttpKind::kGet:
          c.URL = StripLineBreaks(Eval("Http.URL")) + p;
          c.Cookie = Eval("Http.Cookie");
          RaiseEvent("HttpGET", c.URL);
          c.Get();
          break;
        case HttpKind::kHead:
          c.URL = StripLineBreaks(Eval("Http.URL")) + p;
          c.Cookie = Eval("Http.Cookie");
          RaiseEvent("HttpHEAD", c.URL);
          c.Head();
          break;
      }
    } catch (const EHttpError& e) {
      if (!cancelled_) reportError(e);
    }

    // A relocated POST is asked for again as a GET without a body; a HEAD
    // only reports where it was sent.
    while (relocation_pending_ && !item_->Aborted && kind != HttpKind::kHead) {
      cancelled_ = false;
      timeout_timer_->SetEnabled(true);
      c.URL = Eval("Http.URL");
      c.Cookie = Eval("Http.Cookie");
      RaiseEvent("HttpGET", c.URL);
      try {
        c.Get();
        relocation_pending_ = false;
      } catch (const EHttpError& e) {
        if (!cancelled_) reportError(e);  // cancelled: a further relocation may be pending
      }
    }
  } catch (...) {
    return false;
  }
  StopHttpTimers();
  // Only a complete body is saved. A file name may come from a page, so it
  // must stay inside the program's folder.
  const std::string fileName = Eval("Http.Filename");
  if (!fileName.empty() && Eval("Http.ErrorCode") == "0" && bytes_received_ > 0 &&
      bytes_received_ >= content_length_) {
    if (!platform::StaysInsideBase(fileName)) return false;
    size_t spooled = 0;
    body_spool_ = nullptr;
    const bool inPlace = spool && fileName == spoolName && spool->Finish(spooled) &&
                         spooled == c.ResponseBody.size() && spool->Commit();
    if (!inPlace) {
      const std::string native = platform::NativePath(item_->Repository->BasePath() + fileName);
      if (!platform::ReplaceFile(native, c.ResponseBody)) return false;
    }
  }
  spool.reset();  // a body that is not saved leaves no file behind

  // The body is not needed any more: it becomes Http.Source without a copy.
  MakeSourceText(c.ResponseBody);
  item_->Repository->MoveIntoVariable(item_->Id, item_->ParentId, "Http.Source", std::move(c.ResponseBody));
  c.ResponseBody.clear();
  RaiseEvent("HttpDone", "");
  return true;
}

// ---- Client and timer handlers ------------------------------------------

void TMachineThread::HttpHeaderEnd() {
  const std::string headers = platform::JoinLines(http_client_->RcvdHeader());
  struct Finally {
    TMachineThread* t;
    const std::string& headers;
    ~Finally() {
      t->relocation_pending_ = false;
      t->RaiseEvent("HttpHeader", headers);
    }
  } finally{this, headers};

  SetVar("Http.Headers", headers);
  std::string cookie = Eval("Http.Cookie");
  content_length_ = 0;
  for (const auto& line : http_client_->RcvdHeader()) {
    const std::string upper = UpperCase(line);
    if (upper.find("SET-COOKIE") != std::string::npos) {
      // What follows "Set-Cookie: ", up to and including its first ";".
      const std::string value = CopyFrom(line, 13);
      cookie += Copy(value, 1, int64_t(Pos(";", value)));
    }
    if (upper.find("CONTENT-LENGTH:") != std::string::npos) content_length_ = ToInteger(CopyFrom(line, 17), 0);
  }
  SetVar("Http.Cookie", cookie);
  SetVar("Http.Length", IntToStr(content_length_));
  // Room for the announced body at once instead of growing block by block
  // (bounded: the announcement comes from the remote side).
  auto& body = http_client_->ResponseBody;
  // An eighth more leaves room for Http.Source, which grows by a byte for
  // every line that does not end with CR LF.
  if (content_length_ > 0 && body.empty()) {
    const size_t want = size_t(content_length_) + size_t(content_length_) / 8 + 2;
    body.reserve(std::min(want, kMaxReserve));
    AdviseHugePages(body);
    faulted_until_ = 0;
    FaultInAhead(body, faulted_until_);
  }
}

void TMachineThread::HttpDocBegin() { RaiseEvent("HttpOpen", ""); }

void TMachineThread::HttpDocData(const char* data, size_t n) {
  if (body_spool_) body_spool_->Add(data, n);
  timeout_timer_->Restart();  // the time-out counts from the last block
  if (faulted_until_ > 0) FaultInAhead(http_client_->ResponseBody, faulted_until_);
  bytes_received_ += int64_t(n);
  const std::string count = IntToStr(bytes_received_);
  SetVar("Http.BytesTransfered", count);
  std::string message = count;
  if (content_length_ > 0) message += " (" + IntToStr(bytes_received_ * 100 / content_length_) + "%)";
  RaiseEvent("HttpData", message);
  if (item_->Aborted) http_client_->Abort();
}

void TMachineThread::HttpDocEnd() {
  timeout_timer_->SetEnabled(false);
  RaiseEvent("HttpClose", "");
}

// The new address is made absolute with the current request's scheme and
// host. A Location with the https scheme keeps it, and a relative one from an
// https page stays https.
void TMachineThread::HttpLocationChange() {
  const std::string h = platform::JoinLines(http_client_->RcvdHeader());
  const std::string upper = UpperCase(h);
  size_t at = Pos("LOCATION: ", upper);
  std::string loc;
  if (at > 0) {
    loc = CopyFrom(h, int64_t(at) + 10);
  } else {
    // "Location:" without its blank: the client reports it all the same.
    at = Pos("LOCATION:", upper);
    loc = CopyFrom(h, int64_t(at) + 9);
  }
  if (const size_t e = Pos(platform::kCRLF, loc); e > 0) loc = Copy(loc, 1, int64_t(e) - 1);

  const std::string& url = http_client_->URL;
  const bool secureBase = platform::StartsWithText(url, "https://");
  const bool hasScheme = Pos("http:", loc) > 0 || Pos("https:", loc) > 0;
  if (Pos(".", loc) == 0 || !hasScheme) {
    std::string base = CopyFrom(url, secureBase ? 9 : 8);  // after the scheme's "//"
    if (const size_t s = Pos("/", base); s > 0) base = Copy(base, 1, int64_t(s));
    if (const size_t q = Pos("?", base); q > 0) base = Copy(base, 1, int64_t(q));
    loc = platform::ReplaceAll(base + loc, "//", "/");
  }
  if (Pos("https:", loc) > 0)
    loc = "https://" + CopyFrom(loc, 7);
  else if (Pos("http:", loc) > 0)
    loc = "http://" + CopyFrom(loc, 6);
  else
    loc = (secureBase ? "https://" : "http://") + loc;
  for (size_t p; (p = loc.find("///")) != std::string::npos;) loc.erase(p, 1);

  SetVar("Http.URL", TrimControls(loc));
  SetVar("Http.Parameters", "");
  relocation_pending_ = true;
  relocation_timer_->SetEnabled(true);
  RaiseEvent("HttpMoved", "");
}

void TMachineThread::HttpRelocationTimer() {
  timeout_timer_->SetEnabled(false);
  relocation_timer_->SetEnabled(false);
  cancelled_ = true;
  http_client_->Abort();
}

void TMachineThread::HttpTimeoutTimer() {
  timeout_timer_->SetEnabled(false);
  cancelled_ = true;
  SetVar("Http.ErrorCode", "888");
  RaiseEvent("HttpTimeOut", "");
  RaiseEvent("HttpError", "888: Time Out.");
  http_client_->Abort();
}

}  // namespace ps5x::engine

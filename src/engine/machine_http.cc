#include "engine/machine_http.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/events.h"
#include "engine/limits.h"
#include "engine/machine_repository.h"
#include "engine/machine_thread.h"
#include "engine/work_limits.h"
#include "platform/http_client.h"
#include "platform/message_loop.h"
#include "platform/net_address.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/text_encoding.h"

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

// Header names as the header-end handler finds them (anywhere in a line,
// without regard to case), and where the value begins in a line that starts
// with the name: after the name, its colon and one blank.
constexpr std::string_view kSetCookie = "SET-COOKIE";
constexpr std::string_view kContentLength = "CONTENT-LENGTH:";
constexpr int64_t kSetCookieValueAt = int64_t(std::string_view("Set-Cookie: ").size()) + 1;
constexpr int64_t kContentLengthValueAt = int64_t(std::string_view("Content-Length: ").size()) + 1;
constexpr std::string_view kLocation = "LOCATION: ";
constexpr std::string_view kLocationNoBlank = "LOCATION:";

// Room for the announced body at once, plus an eighth: Http.Source is made in
// the body's own buffer and grows by one byte for every line that does not
// end with CR LF. Bounded by what the command may hold, as the announcement
// comes from the remote side.
size_t BodyRoom(int32_t contentLength, size_t limit) {
  const size_t want = size_t(contentLength) + size_t(contentLength) / 8 + 2;
  return std::min(want, limit + limit / 8 + 2);
}

std::atomic<uint16_t> g_own_server_port{0};
std::atomic<int32_t> g_download_deadline_ms{0};  // 0: kHttpDownloadDeadlineMs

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

// The value of the last header line named name ("Name: value"), trimmed.
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name) {
  std::string value;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() <= name.size() || line[name.size()] != ':' || !platform::StartsWithText(line, name)) continue;
    value = TrimControls(line.substr(name.size() + 1));
  }
  return value;
}

// True when a Location names a scheme other than http and https
// ("ftp://...", "file:/...", "javascript:..."). A name followed by ":" and a
// digit is a host with its port ("example.com:8080/x"), which the relocation
// takes as a relative address, as it always has.
bool HasOtherScheme(std::string_view loc) {
  size_t i = 0;
  while (i < loc.size() && (platform::IsLetter(loc[i]) ||
                            (i > 0 && (platform::IsDigit(loc[i]) || loc[i] == '+' || loc[i] == '-' || loc[i] == '.'))))
    ++i;
  if (i == 0 || i >= loc.size() || loc[i] != ':') return false;
  if (i + 1 < loc.size() && platform::IsDigit(loc[i + 1])) return false;
  const std::string_view scheme = loc.substr(0, i);
  return !platform::SameText(scheme, "http") && !platform::SameText(scheme, "https");
}

// Turns a received body into the text of Http.Source without a copy: a NUL
// ends the text, and every line break (CR LF, CR or LF) becomes CR LF, the
// last line getting one too.
void MakeSourceText(std::string& body) {
  if (const size_t nul = body.find('\0'); nul != std::string::npos) body.resize(nul);
  platform::NormaliseLinesInPlace(body);
}

}  // namespace

MachineHttp::MachineHttp(TMachineItem& item, EventSink raiseEvent) : item_(item), raise_event_(std::move(raiseEvent)) {}

MachineHttp::~MachineHttp() = default;

std::string MachineHttp::StripLineBreaks(std::string_view text) {
  return platform::ReplaceAll(text, platform::kCRLF, "");
}

void MachineHttp::SetOwnServerPort(uint16_t port) { g_own_server_port = port; }

void MachineHttp::SetDownloadDeadlineMs(int32_t ms) { g_download_deadline_ms = std::max(ms, 0); }

void MachineHttp::SetTrustedCAFile(std::string pemFile) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = std::move(pemFile);
}

int MachineHttp::StatusCode() const { return client_ ? client_->StatusCode() : 0; }

std::string MachineHttp::Eval(std::string_view expression) {
  return item_.Repository->Evaluate(item_.Id, item_.ParentId, expression);
}

void MachineHttp::SetVar(std::string_view name, std::string_view value) {
  item_.Repository->SetVariable(item_.Id, item_.ParentId, name, value);
}

void MachineHttp::Raise(std::string_view eventType, const std::string& eventMessage) {
  raise_event_(eventType, eventMessage);
}

// Made on the first request, so that starting a machine stays cheap.
void MachineHttp::MakeClient() {
  if (client_) return;
  auto client = std::make_unique<platform::HttpClient>();
  client->OnHeaderEnd = [this] { OnHeaderEnd(); };
  client->OnDocBegin = [this] { OnDocBegin(); };
  client->OnDocData = [this](const char* data, size_t n) { OnDocData(data, n); };
  client->OnDocEnd = [this] { OnDocEnd(); };
  client->OnLocationChange = [this] { OnLocationChange(); };
  timeout_timer_ = std::make_unique<platform::Timer>([this] { OnTimeoutTimer(); }, kTimerDefaultIntervalMs);
  relocation_timer_ = std::make_unique<platform::Timer>([this] { OnRelocationTimer(); }, kRelocationDelayMs);
  deadline_timer_ = std::make_unique<platform::Timer>([this] { OnTimeoutTimer(); }, kTimerDefaultIntervalMs);
  abort_watch_timer_ = std::make_unique<platform::Timer>([this] { OnAbortWatch(); }, kAbortWatchMs);
  client_ = std::move(client);
}

// Neither timer may outlive its request: a time-out firing during a later
// statement would report a failure that belongs to no request.
void MachineHttp::StopTimers() {
  if (timeout_timer_) timeout_timer_->SetEnabled(false);
  if (relocation_timer_) relocation_timer_->SetEnabled(false);
  if (deadline_timer_) deadline_timer_->SetEnabled(false);
  if (abort_watch_timer_) abort_watch_timer_->SetEnabled(false);
}

void MachineHttp::ReportError(const EHttpError& e) {
  relocation_pending_ = false;
  SetVar("Http.ErrorCode", IntToStr(e.Code()));
  Raise(events::kHttpError, IntToStr(e.Code()) + ": " + e.Reason());
}

// ---- Where a request may go ------------------------------------------------

std::string_view MachineHttp::Refusal(const std::string& url) const {
  const platform::UrlHost target = platform::UrlHostOf(url);
  const uint16_t own = g_own_server_port;
  if (own != 0 && target.port == own && platform::HostReach(target.host) == platform::AddressReach::kLoopback)
    return events::kOwnServerReason;
  return {};
}

void MachineHttp::Refuse(int code, std::string_view reason) {
  cancelled_ = true;  // the abort below is this report, not another failure
  ReportError(EHttpError(code, std::string(reason)));
  client_->Abort();
}

void MachineHttp::ReportFailure(const EHttpError& e) {
  if (client_->AddressRefused()) {
    const bool own = !client_->RefuseLocalAddresses;
    ReportError(EHttpError(events::kRefusedCode,
                           std::string(own ? events::kOwnServerReason : events::kLocalFromOutsideReason)));
  } else {
    ReportError(e);
  }
}

// A failure inside a stage (an evaluation, a file, memory) ends the command
// there with the statement failed; the timers stop and a body file that was
// being written is removed on every way out.
bool MachineHttp::Request(Kind kind) {
  MakeClient();
  struct Finally {
    MachineHttp* h;
    ~Finally() {
      h->StopTimers();
      h->client_->DropSpooledBody();
    }
  } finally{this};

  const Prepared request = PrepareRequest();
  if (!request.refusal.empty()) {
    // No download may overwrite the program: the request is not made.
    ReportError(
        EHttpError(events::kRefusedCode, "Refused: Http.Filename " + request.fileName + " is " + request.refusal));
    return false;
  }
  SendAndWait(kind, request);
  FollowRelocations(kind);
  StopTimers();
  return KeepBody(request);
}

// ---- Stage 1: prepare ----------------------------------------------------

MachineHttp::Prepared MachineHttp::PrepareRequest() {
  auto& c = *client_;
  c.RequestBody.clear();
  c.ResponseBody.clear();
  bytes_received_ = 0;
  body_too_large_ = false;
  content_type_.clear();
  content_coded_ = false;
  // Left over from an earlier request they would hide this one's failure
  // (cancelled_) or start a retry it never asked for (relocation_pending_).
  cancelled_ = false;
  relocation_pending_ = false;
  relocations_ = 0;
  c.RefusedLoopbackPort = g_own_server_port;
  c.RefuseLocalAddresses = false;

  c.Proxy = Eval("Socket.ProxyHost");
  c.ProxyPort = Eval("Socket.ProxyPort");
  c.ProxyUsername = Eval("Socket.ProxyUserName");
  c.ProxyPassword = Eval("Socket.ProxyPassword");
  c.Agent = Eval("Http.UserAgent");
  if (c.Agent.empty()) c.Agent = Eval("Socket.UserAgent");
  if (c.Agent.empty()) c.Agent = kDefaultAgent;
  c.CAFile = TrustedCAFile();

  Raise(events::kHttpStart);
  SetVar("Http.ErrorCode", "0");

  // 1 (also what a text that is no number reads as) means: not given.
  int32_t t = ToInteger(Eval("Http.TimeOut"), 1);
  if (t == 1) t = ToInteger(Eval("Socket.TimeOut"), 1);
  if (t == 1) t = kDefaultHttpTimeoutMs;
  // A negative count is as good as none: like 0, it never fires.
  timeout_timer_->SetInterval(t > 0 ? uint32_t(t) : 0);
  timeout_timer_->SetEnabled(true);

  Prepared request;
  request.parameters = platform::ReplaceAll(Eval("Http.Parameters"), " ", "+");
  // A body to be saved is written to a file beside its target while it
  // arrives, so that a large download is not written out only once it is
  // complete. What is saved, and when, stays as KeepBody says: only a
  // complete body, put in place at the end. A file name may come from a
  // page, so it must stay inside the program's folder.
  request.fileName = Eval("Http.Filename");
  if (!request.fileName.empty()) request.refusal = item_.Repository->ScriptWriteRefusal(request.fileName, false);
  if (!request.fileName.empty() && request.refusal.empty()) {
    request.nativeFile = platform::NativePath(item_.Repository->BasePath() + request.fileName);
  }
  // A download streams to its file past what memory holds of a body; one
  // whose file cannot be made is bounded as a body for Http.Source is.
  const bool streamed = !request.nativeFile.empty() && c.SpoolBodyTo(request.nativeFile, kMaxSourceBodySize);
  body_limit_ = streamed ? ValueBound() : std::min(kMaxSourceBodySize, ValueBound());
  c.BodyGrowthLimit = streamed ? SIZE_MAX : body_limit_;

  // The whole answer's deadline runs from here over every relocation, and is
  // never restarted by data.
  int32_t deadline = t > 0 ? std::min(t, kHttpAnswerDeadlineMs) : kHttpAnswerDeadlineMs;
  if (!request.fileName.empty())
    deadline = g_download_deadline_ms ? g_download_deadline_ms.load() : kHttpDownloadDeadlineMs;
  deadline_timer_->SetInterval(uint32_t(deadline));
  deadline_timer_->SetEnabled(true);
  abort_watch_timer_->SetEnabled(true);
  return request;
}

// ---- Stage 2: send and wait ----------------------------------------------

void MachineHttp::SendAndWait(Kind kind, const Prepared& request) {
  auto& c = *client_;
  c.URL = StripLineBreaks(Eval("Http.URL"));
  if (kind != Kind::kPost) c.URL += request.parameters;
  if (const std::string_view refusal = Refusal(c.URL); !refusal.empty()) {
    ReportError(EHttpError(events::kRefusedCode, std::string(refusal)));
    return;
  }
  try {
    switch (kind) {
      case Kind::kPost:
        c.RequestBody = request.parameters;
        c.Cookie = Eval("Http.Cookie");
        Raise(events::kHttpPost, c.URL + " >>> " + request.parameters);
        c.Post();
        break;
      case Kind::kGet:
        c.Cookie = Eval("Http.Cookie");
        Raise(events::kHttpGet, c.URL);
        c.Get();
        break;
      case Kind::kHead:
        c.Cookie = Eval("Http.Cookie");
        Raise(events::kHttpHead, c.URL);
        c.Head();
        break;
    }
  } catch (const EHttpError& e) {
    if (!cancelled_) ReportFailure(e);
  }
}

// ---- Stage 3: follow relocations -----------------------------------------

// A relocated POST is asked for again as a GET without a body; a HEAD only
// reports where it was sent.
void MachineHttp::FollowRelocations(Kind kind) {
  auto& c = *client_;
  while (relocation_pending_ && !item_.Aborted && kind != Kind::kHead) {
    cancelled_ = false;
    timeout_timer_->SetEnabled(true);
    c.URL = Eval("Http.URL");
    c.Cookie = Eval("Http.Cookie");
    Raise(events::kHttpGet, c.URL);
    try {
      c.Get();
      relocation_pending_ = false;
    } catch (const EHttpError& e) {
      if (!cancelled_) ReportFailure(e);  // cancelled: a further relocation may be pending
    }
  }
}

// ---- Stage 4: keep the body ----------------------------------------------

bool MachineHttp::KeepBody(const Prepared& request) {
  auto& c = *client_;
  const bool held = c.BodyHeldWhole();  // else the body is whole in its file only
  if (body_too_large_) {
    // Too large to keep: the statement fails, what the body held is freed,
    // Http.Source is empty and no file is written.
    c.DropSpooledBody();  // before the body changes: the spool writes from it
    c.ResponseBody = std::string();
    SetVar("Http.Source", "");
    return false;
  }
  // Only a complete body is saved. The announced length counts the bytes as
  // sent, before a content coding was undone.
  const std::string fileName = Eval("Http.Filename");
  const int64_t sent = content_coded_ ? c.BodyBytesOnWire() : bytes_received_;
  if (!fileName.empty() && Eval("Http.ErrorCode") == "0" && bytes_received_ > 0 && sent >= content_length_) {
    if (fileName != request.fileName && !item_.Repository->ScriptWriteRefusal(fileName, false).empty()) return false;
    const std::string native = fileName == request.fileName
                                   ? request.nativeFile
                                   : platform::NativePath(item_.Repository->BasePath() + fileName);
    if (!c.KeepSpooledBody(native) && (!held || !platform::ReplaceFile(native, c.ResponseBody))) return false;
  }
  c.DropSpooledBody();
  if (!held) {
    // Larger than memory holds of a body: in its file only.
    c.ResponseBody = std::string();
    SetVar("Http.Charset", "");
    SetVar("Http.Source", "");
    Raise(events::kHttpDone);
    return true;
  }

  // The body is not needed any more: it becomes Http.Source without a copy
  // (unless it is text in another encoding than the product's, which is
  // converted here; a file keeps the bytes as they came).
  std::string charset;
  if (c.StatusCode() != 0 && platform::IsTextBody(content_type_, c.ResponseBody)) {
    const platform::TextEncoding encoding = platform::DetectBodyEncoding(content_type_, c.ResponseBody);
    encoding.DecodeInPlace(c.ResponseBody);
    charset = encoding.Name();
    if (c.ResponseBody.size() > body_limit_) {
      // As a body that is too large to begin with.
      c.ResponseBody = std::string();
      EndTooLarge();
      SetVar("Http.Source", "");
      return false;
    }
  }
  SetVar("Http.Charset", charset);
  MakeSourceText(c.ResponseBody);
  item_.Repository->MoveIntoVariable(item_.Id, item_.ParentId, "Http.Source", std::move(c.ResponseBody));
  c.ResponseBody.clear();
  Raise(events::kHttpDone);
  return true;
}

// ---- Client and timer handlers ---------------------------------------------

void MachineHttp::OnHeaderEnd() {
  const std::string headers = platform::JoinLines(client_->RcvdHeader());
  struct Finally {
    MachineHttp* h;
    const std::string& headers;
    ~Finally() {
      h->relocation_pending_ = false;
      h->Raise(events::kHttpHeader, headers);
    }
  } finally{this, headers};

  SetVar("Http.Headers", headers);
  std::string cookie = Eval("Http.Cookie");
  content_length_ = 0;
  for (const auto& line : client_->RcvdHeader()) {
    const std::string upper = UpperCase(line);
    if (upper.find(kSetCookie) != std::string::npos) {
      // What follows "Set-Cookie: ", up to and including its first ";".
      const std::string value = CopyFrom(line, kSetCookieValueAt);
      cookie += Copy(value, 1, int64_t(Pos(";", value)));
    }
    if (upper.find(kContentLength) != std::string::npos)
      content_length_ = ToInteger(CopyFrom(line, kContentLengthValueAt), 0);
  }
  SetVar("Http.Cookie", cookie);
  SetVar("Http.Length", IntToStr(content_length_));
  content_type_ = HeaderValue(client_->RcvdHeader(), "Content-Type");
  const std::string coding = platform::LowerCase(HeaderValue(client_->RcvdHeader(), "Content-Encoding"));
  content_coded_ = !coding.empty() && coding != "identity";
  // Room for the announced body, unless it is past the bound (OnDocBegin
  // then ends the answer).
  if (content_length_ > 0 && uint64_t(content_length_) <= body_limit_ && client_->ResponseBody.empty())
    client_->ReserveBody(BodyRoom(content_length_, std::min(body_limit_, kMaxSourceBodySize)));
}

void MachineHttp::OnDocBegin() {
  Raise(events::kHttpOpen);
  // An answer whose announced length is already past the bound ends here,
  // before any of it is received (a coded answer's length is of its coded
  // bytes, which its decoded body only exceeds).
  if (content_length_ > 0 && uint64_t(content_length_) > body_limit_) {
    body_too_large_ = true;
    EndTooLarge();
    client_->Abort();
  }
}

void MachineHttp::OnDocData(const char* /*data*/, size_t n) {
  timeout_timer_->Restart();  // the time-out counts from the last block
  bytes_received_ += int64_t(n);
  const std::string count = IntToStr(bytes_received_);
  SetVar("Http.BytesTransfered", count);
  std::string message = count;
  if (content_length_ > 0) {
    const int64_t sent = content_coded_ ? client_->BodyBytesOnWire() : bytes_received_;
    message += " (" + IntToStr(sent * 100 / content_length_) + "%)";
  }
  Raise(events::kHttpData, message);
  if (bytes_received_ > int64_t(body_limit_)) {
    // More than the command may hold: stop receiving it; KeepBody then
    // frees it and fails the statement.
    body_too_large_ = true;
    EndTooLarge();
    client_->Abort();
  }
  if (item_.Aborted) client_->Abort();
}

void MachineHttp::OnDocEnd() {
  timeout_timer_->SetEnabled(false);
  Raise(events::kHttpClose);
}

// The new address is made absolute with the current request's scheme and
// host. A Location with the https scheme keeps it, and a relative one from an
// https page stays https.
void MachineHttp::OnLocationChange() {
  const std::string h = platform::JoinLines(client_->RcvdHeader());
  const std::string upper = UpperCase(h);
  size_t at = Pos(kLocation, upper);
  std::string loc;
  if (at > 0) {
    loc = CopyFrom(h, int64_t(at + kLocation.size()));
  } else {
    // "Location:" without its blank: the client reports it all the same.
    at = Pos(kLocationNoBlank, upper);
    loc = CopyFrom(h, int64_t(at + kLocationNoBlank.size()));
  }
  if (const size_t e = Pos(platform::kCRLF, loc); e > 0) loc = Copy(loc, 1, int64_t(e) - 1);

  // Where a relocation may not go. The count first: a circle of relocations
  // would otherwise hold the machine for ever.
  if (++relocations_ > kMaxRelocations)
    return Refuse(events::kTooManyRelocationsCode, events::kTooManyRelocationsReason);
  if (HasOtherScheme(TrimControls(loc))) return Refuse(events::kRefusedCode, events::kSchemeReason);

  constexpr std::string_view kHttp = "http://", kHttps = "https://";
  const std::string& url = client_->URL;
  const bool secureBase = platform::StartsWithText(url, kHttps);
  const bool hasScheme = Pos("http:", loc) > 0 || Pos("https:", loc) > 0;
  if (Pos(".", loc) == 0 || !hasScheme) {
    // After the scheme's "//", up to the first "/" and then the first "?".
    std::string base = CopyFrom(url, int64_t((secureBase ? kHttps : kHttp).size()) + 1);
    if (const size_t s = Pos("/", base); s > 0) base = Copy(base, 1, int64_t(s));
    if (const size_t q = Pos("?", base); q > 0) base = Copy(base, 1, int64_t(q));
    loc = platform::ReplaceAll(base + loc, "//", "/");
  }
  // The scheme written again from its colon on: "http:" + "//" + the rest.
  if (Pos("https:", loc) > 0)
    loc = std::string(kHttps) + CopyFrom(loc, int64_t(std::string_view("https:").size()) + 1);
  else if (Pos("http:", loc) > 0)
    loc = std::string(kHttp) + CopyFrom(loc, int64_t(std::string_view("http:").size()) + 1);
  else
    loc = std::string(secureBase ? kHttps : kHttp) + loc;
  for (size_t p; (p = loc.find("///")) != std::string::npos;) loc.erase(p, 1);
  loc = TrimControls(loc);

  // Not into the program's own server; and a site outside may not send the
  // machine to this machine or the local network (where routers, printers
  // and the program's own server answer). For a direct connection the
  // address is checked again once the new name is resolved, and for the
  // rest of the chain: a name of the site's may resolve to one of ours.
  if (const std::string_view refusal = Refusal(loc); !refusal.empty()) return Refuse(events::kRefusedCode, refusal);
  using platform::AddressReach;
  const bool fromOutside = platform::HostReach(platform::UrlHostOf(url).host) == AddressReach::kOutside;
  if (fromOutside && platform::HostReach(platform::UrlHostOf(loc).host) != AddressReach::kOutside)
    return Refuse(events::kRefusedCode, events::kLocalFromOutsideReason);
  if (fromOutside && client_->Proxy.empty()) client_->RefuseLocalAddresses = true;

  SetVar("Http.URL", loc);
  SetVar("Http.Parameters", "");
  relocation_pending_ = true;
  relocation_timer_->SetEnabled(true);
  Raise(events::kHttpMoved);
}

void MachineHttp::OnRelocationTimer() {
  timeout_timer_->SetEnabled(false);
  relocation_timer_->SetEnabled(false);
  cancelled_ = true;
  client_->Abort();
}

// Reported in place of the abort that ends the request.
void MachineHttp::EndTooLarge() {
  timeout_timer_->SetEnabled(false);
  deadline_timer_->SetEnabled(false);
  cancelled_ = true;
  relocation_pending_ = false;
  const std::string code(events::kTooLargeCode);
  SetVar("Http.ErrorCode", code);
  Raise(events::kHttpError, code + ": Answer larger than " + IntToStr(int64_t(body_limit_ >> 20)) + " MiB.");
}

void MachineHttp::OnAbortWatch() {
  if (item_.Aborted) client_->Abort();
}

// The inactivity time-out and the whole answer's deadline. A relocation that
// was pending is dropped: its target is as late as the answer that named it.
void MachineHttp::OnTimeoutTimer() {
  timeout_timer_->SetEnabled(false);
  deadline_timer_->SetEnabled(false);
  relocation_pending_ = false;
  cancelled_ = true;
  SetVar("Http.ErrorCode", events::kTimeOutCode);
  Raise(events::kHttpTimeOut);
  Raise(events::kHttpError, std::string(events::kTimeOutCode) + ": " + std::string(events::kTimeOutReason));
  client_->Abort();
}

}  // namespace ps5x::engine

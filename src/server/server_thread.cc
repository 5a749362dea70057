#include "server/server_thread.h"

#include <chrono>
#include <ctime>
#include <optional>

#include "platform/message_loop.h"
#include "server/admission.h"
#include "server/http_request.h"
#include "server/http_response.h"
#include "server/limits.h"
#include "server/request_reader.h"

namespace ps5x::server {

// ---- PageOutput ----------------------------------------------------------------

void PageOutput::Append(std::string chunk) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(chunk));
}

void PageOutput::SetFinished(bool finished) {
  std::lock_guard lock(mutex_);
  finished_ = finished;
}

void PageOutput::Wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

std::vector<std::string> PageOutput::TakeLines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

void PageOutput::WaitForWake() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return woken_; });
  woken_ = false;
}

bool PageOutput::WaitForWake(int timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return woken_; })) return false;
  woken_ = false;
  return true;
}

bool PageOutput::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool PageOutput::Empty() const {
  std::lock_guard lock(mutex_);
  return lines_.empty();
}

// ---- ServerValues --------------------------------------------------------------

std::string ServerValues::ServerHost() const {
  std::lock_guard lock(mutex_);
  return server_host_;
}

std::string ServerValues::ServerPort() const {
  std::lock_guard lock(mutex_);
  return server_port_;
}

std::string ServerValues::LastUserAgent() const {
  std::lock_guard lock(mutex_);
  return last_user_agent_;
}

void ServerValues::SetServer(std::string host, std::string port) {
  std::lock_guard lock(mutex_);
  server_host_ = std::move(host);
  server_port_ = std::move(port);
}

void ServerValues::SetLastUserAgent(std::string agent) {
  std::lock_guard lock(mutex_);
  last_user_agent_ = std::move(agent);
}

std::string ServerValues::Key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

void ServerValues::SetKey(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

std::time_t ServerValues::Now() const {
  std::lock_guard lock(mutex_);
  return clock_ ? clock_() : std::time(nullptr);
}

void ServerValues::SetClock(std::function<std::time_t()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// ---- Tps5xServerThread ---------------------------------------------------------

void Tps5xServerThread::HandleConnection(platform::StreamSocket& socket) {
  // 1-2. One instant for every date of the response; fresh per-request state.
  const std::time_t instant = values_.Now();
  Content.clear();
  OutputLines = std::make_shared<PageOutput>();
  RequestPath.clear();
  QueryString.clear();
  CookieString.clear();
  Method.clear();
  set_cookie_.clear();
  IsScript = false;

  // 3-9. The request.
  Reading = true;
  const std::string text = ReadRequest(socket, values_.HeaderTimeoutMs());
  // A page of another site, reaching us through a name that resolves here
  // (DNS rebinding), names its own host: such a request gets no answer.
  std::optional<Admission> refused;
  if (HostAllowed(text)) {
    ParsedRequest request = ParseRequest(text);
    // Only paths inside the program's folders reach the repository.
    if (PathAllowed(request.RequestPath) && !request.RequestPath.empty()) {
      const Admission admission = AdmitRequest(text, request, values_.Key(), values_.ServerPort());
      if (admission == Admission::kNoKey || admission == Admission::kForeign) {
        refused = admission;
      } else {
        if (request.UserAgent) values_.SetLastUserAgent(*request.UserAgent);
        if (request.NeedsBody) ApplyPostBody(request, ReadLateBody(socket));
        if (admission == Admission::kLaunch) {
          set_cookie_ = KeyCookieLine(values_.Key());
          request.QueryString = WithoutPair(request.QueryString, kKeyParameter);
        }
        RequestPath = std::move(request.RequestPath);
        QueryString = std::move(request.QueryString);
        CookieString = WithoutPair(request.CookiePairs, kKeyCookie);
        Method = request.IsPost ? "POST" : "GET";
      }
    }
  }

  Reading = false;

  if (refused) socket.WriteAll(RefusalResponse(instant, RefusalPage(*refused)));

  // 10-13. RequestPath is set only for a request that passed every check
  // above, so the connection thread's own load sees nothing the main
  // thread's would not.
  if (!RequestPath.empty()) {
    IsScript = false;
    if (!OnLoadCached || !OnLoadCached(*this, RequestPath)) {
      platform::Synchronize([&] {
        if (OnLoadRes) OnLoadRes(*this, RequestPath);
      });
    }
    if (IsScript)
      ServeScriptPage(socket, instant);
    else
      ServeResource(socket, instant);
  }

  // 14. The connection is closed; release the request's state.
  socket.Close();
  std::string().swap(Content);
  OutputLines.reset();
}

void Tps5xServerThread::ServeScriptPage(platform::StreamSocket& socket, std::time_t instant) {
  platform::Synchronize([&] {
    if (OnRunScript) OnRunScript(*this);
  });
  const std::shared_ptr<PageOutput> output = OutputLines;
  if (!socket.WriteAll(ScriptPageHeader(instant))) output->ClientGone = true;

  // Waits for the page's next lines, looking at the browser meanwhile: a
  // page that sends nothing for a while still learns that it has gone.
  auto wait = [&] {
    while (!output->WaitForWake(kClientCheckMs))
      if (socket.PeerClosed()) {
        output->ClientGone = true;
        return;
      }
  };
  wait();
  // A client that has gone gets nothing more: the connection ends here, and
  // the tick aborts the page's machines and drops their output (the session
  // stays until they have ended).
  while (!output->ClientGone) {
    std::string block;
    for (const auto& line : output->TakeLines()) {
      block += line;
      block += "\r\n";
    }
    if (!block.empty() && socket.Connected() && !socket.WriteAll(block)) output->ClientGone = true;
    if (!socket.Connected()) output->ClientGone = true;
    if (output->ClientGone || (output->Finished() && output->Empty())) break;
    if (!output->Finished()) wait();
  }
}

void Tps5xServerThread::ServeResource(platform::StreamSocket& socket, std::time_t instant) {
  const std::string header =
      ResourceHeader(instant, values_.ServerHost(), values_.ServerPort(), RequestPath, Content.size(), set_cookie_);
  // The header and the bytes in one write: they share a packet.
  socket.WriteAll(header, Content);
}

}  // namespace ps5x::server

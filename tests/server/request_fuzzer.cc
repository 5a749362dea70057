// Fuzz target for the reading of a request: ./dev fuzz runs it under
// libFuzzer, ./dev test replays its corpus (corpus/request_fuzzer).
//
// Input: the bytes a client sends; a byte 0x01 splits them into the first
// read and the text of a second read (a late POST body). Everything the
// connection thread derives from them is computed: the request text, the
// header's end, the Host and path checks, the path, query and cookie pairs,
// the response header for the path, and the Query. variables of a page
// machine made from the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/machine_repository.h"
#include "platform/paths.h"
#include "server/admission.h"
#include "server/http_request.h"
#include "server/http_response.h"
#include "server/page_server.h"

using namespace ps5x::server;

// Checked in every build (the fuzzing build defines NDEBUG).
#define CHECK(c)            \
  do {                      \
    if (!(c)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No file is read or written: only variables are set, in a folder that
  // does not exist. A fresh store per input keeps every input's run alike.
  ps5x::engine::TMachineRepository repository("/nonexistent-ps5x-fuzz/");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() > kRequestBufferSize * 2) input = input.substr(0, kRequestBufferSize * 2);
  std::string_view first = input, second;
  if (const size_t split = input.find('\x01'); split != std::string_view::npos) {
    first = input.substr(0, split);
    second = input.substr(split + 1);
  }
  const std::string_view text = RequestText(first);
  (void)HeaderComplete(text);
  (void)RequestComplete(text);
  (void)HostAllowed(text);
  ParsedRequest r = ParseRequest(text);
  if (r.NeedsBody) {
    CHECK(r.IsPost);
    ApplyPostBody(r, RequestText(second));
  }
  // Every query (cookie pairs included) is empty or ends with "&".
  CHECK(r.QueryString.empty() || r.QueryString.back() == '&');
  CHECK(r.CookiePairs.empty() || r.CookiePairs.back() == '&');
  if (!r.IsPost) CHECK(r.RequestPath.find('?') == std::string::npos);
  if (PathAllowed(r.RequestPath)) {
    CHECK(!ps5x::platform::HasParentStep(r.RequestPath) && r.RequestPath.find('\0') == std::string::npos);
    const std::string header = ResourceHeader(0, "localhost", "64000", r.RequestPath, r.RequestPath.size());
    CHECK(header.size() >= 3 && header.compare(header.size() - 3, 3, "\n\r\n") == 0);
  }
  // Admission never admits without the key, and the key's pairs leave.
  const Admission admission = AdmitRequest(text, r, "k", "64000");
  if (admission == Admission::kAdmitted) CHECK(r.CookiePairs.find("ps5xkey=k") != std::string::npos);
  if (admission == Admission::kLaunch) CHECK(r.QueryString.find("key=k") != std::string::npos);
  const std::string cookies = WithoutPair(r.CookiePairs, kKeyCookie);
  for (std::string_view rest = cookies; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    CHECK(pair.substr(0, pair.find('=')) != kKeyCookie || pair.find('=') == std::string_view::npos);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  Server::SetQueryVariables(repository, 1, r.QueryString);
  Server::SetCookieVariables(repository, 1, cookies);
  repository.ClearMachineVariables(1);
  return 0;
}

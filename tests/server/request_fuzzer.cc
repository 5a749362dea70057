// Fuzz target for the reading of a request: ./dev fuzz runs it under
// libFuzzer, ./dev test replays its corpus (corpus/request_fuzzer).
//
// Input: the bytes a client sends; a byte 0x01 splits them into the first
// read and the text of a second read (a late POST body). Everything the
// connection thread derives from them is computed: the request text, the
// header's end, the Host and path checks, the path, query and cookie pairs,
// the response header for the path, and the Query. variables of a page
// machine made from the query.
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/machine_repository.h"
#include "platform/paths.h"
#include "server/http_request.h"
#include "server/http_response.h"
#include "server/page_server.h"

using namespace ps5x::server;

// Checked in every build (the fuzzing build defines NDEBUG).
#define CHECK(c) \
  do {          \
    if (!(c)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No file is read or written: only variables are set, in a folder that
  // does not exist.
  static ps5x::engine::TMachineRepository repository("/nonexistent-ps5x-fuzz/");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() > kRequestBufferSize * 2) input = input.substr(0, kRequestBufferSize * 2);
  std::string_view first = input, second;
  if (const size_t split = input.find('\x01'); split != std::string_view::npos) {
    first = input.substr(0, split);
    second = input.substr(split + 1);
  }
  const std::string_view text = RequestText(first);
  (void)HeaderComplete(text);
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
  static int32_t id = 0;
  ++id;
  Server::SetQueryVariables(repository, id, r.QueryString);
  repository.ClearMachineVariables(id);
  return 0;
}

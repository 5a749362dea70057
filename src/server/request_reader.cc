#include "server/request_reader.h"

#include <chrono>

#include "server/http_request.h"
#include "server/limits.h"

namespace ps5x::server {

std::string ReadRequest(platform::StreamSocket& socket, int timeoutMs) {
  // Not cleared first: only the bytes read count.
  char bytes[kRequestBufferSize];
  size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (have < kRequestBufferSize) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const long n = socket.Read(bytes + have, kRequestBufferSize - have, int(left));
    if (n <= 0) break;
    const std::string_view fresh(bytes + have, size_t(n));
    have += size_t(n);
    // The text ends at the first NUL: nothing after it can count.
    if (fresh.find('\0') != std::string_view::npos) break;
    if (RequestComplete(std::string_view(bytes, have))) break;
  }
  return std::string(RequestText(std::string_view(bytes, have)));
}

std::string ReadLateBody(platform::StreamSocket& socket) {
  std::string second(kRequestBufferSize, '\0');
  const long n = socket.Read(second.data(), second.size(), kRequestTimeoutMs);
  second.resize(n > 0 ? size_t(n) : 0);
  second.resize(RequestText(second).size());
  return second;
}

}  // namespace ps5x::server

// Bodies coded as servers send them with a Content-Encoding, for tests of
// the clients that must undo them: "gzip" (a gzip member), "deflate" (a zlib
// stream, as HTTP's deflate is), "raw-deflate" (a bare deflate stream, which
// some servers send as deflate) and "br" (brotli).
#pragma once

#include <string>
#include <string_view>

namespace ps5x::test {

// body coded with coding; throws std::invalid_argument for another name.
std::string Encode(std::string_view body, std::string_view coding);

}  // namespace ps5x::test

// Base64 as feeds and mail write it (Atom's mode="base64" content): the
// standard alphabet and the URL one ("-" and "_"), line breaks and other
// characters outside the alphabet passed over, "=" ending the data. A last
// group of two or three characters gives its one or two bytes; a lone last
// character gives none. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ps5x::engine {

std::string Base64Decode(std::string_view text);

}  // namespace ps5x::engine

// Conversion between the product's Windows-1252 texts and UTF-8, for the
// places where text leaves the product in a Unicode form: the JSON settings
// file, the desktop's Secret Service, dialog windows.
//
// The mapping is one-to-one over all 256 bytes: the five bytes Windows-1252
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control
// characters of the same number, as the platform the design was written for
// did. So Utf8ToCp1252(Cp1252ToUtf8(s)) == s for every byte string s, and a
// path that was really UTF-8 bytes survives a round trip unchanged.
#pragma once

#include <string>
#include <string_view>

namespace ps5x::platform {

std::string Cp1252ToUtf8(std::string_view text);

// Characters Windows-1252 cannot hold become "?". A byte that does not start
// a valid UTF-8 sequence is taken as a Windows-1252 byte as it is.
std::string Utf8ToCp1252(std::string_view text);

}  // namespace ps5x::platform

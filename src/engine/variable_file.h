// How a value is written on its one line of a variable file (SAVE, the
// relative dump) and read back (LOAD).
//
// A line break inside a value must never start a new line of the file: a
// value that could, could write any variable of the file (a row marker from a
// page ending in a line feed and "Http.Filename=html.pak" would set the
// download target of whoever loads the file). So every CR and LF is written
// as two bytes beginning with 0xB6 (the pilcrow of the product's code page):
//   CR LF        -> 0xB6 0xB6   (the form every variable file has always used)
//   a lone LF    -> 0xB6 0xA6
//   a lone CR    -> 0xB6 0xAC
//   a 0xB6 of the value itself -> 0xB6 0xA4, but only where it is followed by
//                 CR, LF or one of 0xB6 0xA6 0xAC 0xA4; anywhere else it is
//                 written as it is
// Reading undoes exactly that, and keeps every other 0xB6 as it is. So
// EncodeStoredValue never writes CR or LF, DecodeStoredValue(Encode(v)) == v
// for every value, and a file written before lone line breaks were encoded
// reads as it always did (there a 0xB6 was only ever written for itself, or
// doubled for CR LF), unless one of its values held a 0xB6 followed by 0xA6,
// 0xAC or 0xA4.
//
// Pure; any thread; linear in the length.
#pragma once

#include <string>
#include <string_view>

namespace ps5x::engine {

// Appends value's stored form to out.
void EncodeStoredValue(std::string_view value, std::string& out);
std::string DecodeStoredValue(std::string_view stored);

}  // namespace ps5x::engine

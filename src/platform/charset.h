// Conversion between the product's Windows-1252 texts and Unicode.
//
// Two uses. Where text leaves the product in a Unicode form (the JSON
// settings file, the desktop's Secret Service, dialog windows) it is turned
// into UTF-8 and back by Cp1252ToUtf8 and Utf8ToCp1252. Where text comes in
// from the web in any encoding (see text_encoding.h), every character becomes
// product text: a character Windows-1252 holds is its byte, any other one a
// numeric character reference "&#N;" (N decimal), which every page of the
// product shows as that character: "Łódź" is held as the bytes
// "&#321;\xF3d&#378;". Such a reference is the product's spelling of the
// character; a reference to a character the code page holds ("&#38;") is
// never made by a conversion and stays text of its own.
//
// The byte mapping is one-to-one over all 256 bytes: the five bytes
// Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1
// control characters of the same number, as the platform the design was
// written for did. So Utf8ToCp1252(Cp1252ToUtf8(s)) == s for every byte string
// s, and a path that was really UTF-8 bytes survives a round trip unchanged.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ps5x::platform {

std::string Cp1252ToUtf8(std::string_view text);

// Characters Windows-1252 cannot hold become "?". A byte that does not start
// a valid UTF-8 sequence is taken as a Windows-1252 byte as it is.
std::string Utf8ToCp1252(std::string_view text);

// The Unicode character of a Windows-1252 byte.
char32_t Cp1252CodePoint(uint8_t byte);
// The Windows-1252 byte of a Unicode character, or -1 when the code page has
// none.
int Cp1252Byte(char32_t cp);

// The replacement character, for bytes that are no character of their
// encoding and for references to no character.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends one character as product text: its byte when the code page holds
// it, else "&#N;". A code point that is no character (a surrogate, beyond
// U+10FFFF, or NUL) becomes the replacement character.
void AppendProductCharacter(std::string& out, char32_t cp);

// Reads one character of product text at text[at]: a reference "&#N;" or
// "&#xH;" to a character the code page cannot hold (the product's spelling of
// it), else the one byte. Answers the number of bytes read (at least 1) and
// sets cp. at must be inside the text.
size_t ReadProductCharacter(std::string_view text, size_t at, char32_t& cp);

// Appends cp as UTF-8 (1 to 4 bytes).
void AppendUtf8(std::string& out, char32_t cp);
// Decodes one UTF-8 sequence at text[at]: answers its length and sets cp, or
// answers 0 when the bytes there are no valid, shortest UTF-8 of a character.
size_t DecodeUtf8(std::string_view text, size_t at, char32_t& cp);

}  // namespace ps5x::platform

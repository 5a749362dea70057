// Text helpers for the product's 8-bit texts.
//
// Every text of the product (values, names, resources, messages) is a byte
// string in the Windows-1252 code page held in std::string. These helpers never
// consult the C locale: case changes touch the ASCII letters A-Z and a-z only,
// so bytes 0x80-0xFF pass through every operation unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::platform {

inline constexpr char kCR = '\r';
inline constexpr char kLF = '\n';
inline constexpr std::string_view kCRLF = "\r\n";

constexpr char UpCase(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char LowCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A to Z and a to z only.
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The value of a hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
void UpperCaseInPlace(std::string& s);
void LowerCaseInPlace(std::string& s);

// True when a and b are equal ignoring the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b);
// True when s begins with prefix, ignoring the case of ASCII letters.
bool StartsWithText(std::string_view s, std::string_view prefix);
// Position (0-based) of the first occurrence of needle in hay ignoring ASCII
// case, or npos. An empty needle is never found.
size_t FindText(std::string_view hay, std::string_view needle, size_t from = 0);

// 1-based position of the first occurrence of sub in s, 0 when absent or when
// sub is empty (the product's positions count from 1).
size_t Pos(std::string_view sub, std::string_view s);

// Copy of count bytes of s from the 1-based position start. A start below 1
// counts as 1; a count of 0 or less gives ""; a copy past the end stops there.
std::string Copy(std::string_view s, int64_t start, int64_t count);
// s from the 1-based position start to its end (start below 1 counts as 1).
std::string CopyFrom(std::string_view s, int64_t start);

// Replaces every occurrence of find (non-overlapping, left to right).
std::string ReplaceAll(std::string_view s, std::string_view find, std::string_view with);

// The parts of s between the separators, empty parts left out
// ("a::b:" gives "a", "b").
std::vector<std::string> SplitNonEmpty(std::string_view s, char separator);

// Splits a text into lines: a line ends at CR LF, CR or LF; a break at the very
// end adds no empty line; the empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text);
// The text of a line list: every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);
// Lines normalised: SplitLines then JoinLines (every line break, CR LF, CR
// or LF, becomes CR LF, and a last line without one gets one).
std::string NormaliseLines(std::string_view text);
// The same in place, for large texts: no copy of the parts that need no
// change, and the text grows at most by one byte per lone CR or LF, plus two.
void NormaliseLinesInPlace(std::string& text);

// Reads the whole text as a signed 32-bit integer, or answers def.
// Accepted: optional leading blanks; then either an optional sign and decimal
// digits within the signed 32-bit range, or one of the prefixes "$", "x", "X",
// "0x", "0X" followed by 1 to 8 hexadecimal digits taken as 32 bits (so
// $FFFFFFFF is -1). Nothing may follow the digits.
int32_t ToInteger(std::string_view text, int32_t def);

// Decimal text of a 32-bit (or wider) integer.
std::string IntToStr(int64_t v);

}  // namespace ps5x::platform

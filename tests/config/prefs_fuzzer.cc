// Fuzz target for Firefox's prefs.js line algorithms and profiles.ini:
// ./dev fuzz runs it under libFuzzer, ./dev test replays its corpus
// (corpus/prefs_fuzzer).
//
// Input: byte 0 picks the target, byte 1 the length of a preference name
// and byte 2 the length of a value, which follow; the rest is the text.
//   0  prefs.js: read the name, set it as a string and as an integer; a
//      string set reads back, every byte outside the changed line stays
//      (an appended line leaves the whole text before it), and the line
//      count grows by at most two
//   1  profiles.ini: the default profile's folder
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/firefox_prefs.h"
#include "support/fuzz_check.h"

using namespace ps5x::config;

namespace {

using ps5x::test::FuzzCheck;

size_t LineEnds(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++n;
  return n;
}

void Prefs(std::string_view name, std::string_view value, std::string_view text) {
  FindPrefValue(text, name);
  const std::string asString = SetPrefValue(text, name, value, "string");
  const std::string asInteger = SetPrefValue(text, name, value, "integer");
  // The callers never write a line break into a preference (the write
  // refuses one).
  if (name.find_first_of("\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
    return;
  FuzzCheck(LineEnds(asString) <= LineEnds(text) + 2 && LineEnds(asInteger) <= LineEnds(text) + 2);
  // The read strips quotes at the ends of a value.
  if (!value.empty() && (value.front() == '"' || value.back() == '"')) return;
  FuzzCheck(FindPrefValue(asString, name) == value);
  // Every byte outside the first matching line stays; without one, the
  // text is a prefix of the result.
  const std::string head = "user_pref(\"" + std::string(name) + "\",";
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    size_t end = text.find_first_of("\r\n", lineStart);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(lineStart, end - lineStart).substr(0, head.size()) == head) {
      const size_t tail = text.size() - end;  // the line's end and what follows
      FuzzCheck(asString.compare(0, lineStart, text, 0, lineStart) == 0);
      FuzzCheck(asString.size() >= lineStart + tail &&
                asString.compare(asString.size() - tail, tail, text, end, tail) == 0);
      return;
    }
    if (end == text.size()) break;
    lineStart = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  FuzzCheck(asString.compare(0, text.size(), text) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  const int target = bytes[0] % 2;
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 3, size - 3);
  const size_t nameLen = std::min<size_t>(bytes[1], rest.size());
  std::string_view name = rest.substr(0, nameLen);
  rest.remove_prefix(nameLen);
  const size_t valueLen = std::min<size_t>(bytes[2], rest.size());
  std::string_view value = rest.substr(0, valueLen);
  rest.remove_prefix(valueLen);
  if (target == 0)
    Prefs(name, value, rest);
  else
    DefaultProfileFolder(rest, "/home/u/.mozilla/firefox");
  return 0;
}

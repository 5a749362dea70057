#include "engine/variable_file.h"

namespace ps5x::engine {

namespace {

constexpr char kMark = '\xB6';
constexpr char kLoneLF = '\xA6';
constexpr char kLoneCR = '\xAC';
constexpr char kOwnMark = '\xA4';

// True when a raw 0xB6 followed by this byte of the stored form would read as
// something else than itself.
bool TakenAfterMark(char c) { return c == kMark || c == kLoneLF || c == kLoneCR || c == kOwnMark; }

}  // namespace

void EncodeStoredValue(std::string_view value, std::string& out) {
  size_t from = 0;
  for (;;) {
    const size_t at = value.find_first_of("\r\n\xB6", from);
    out.append(value.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return;
    const char c = value[at];
    const char next = at + 1 < value.size() ? value[at + 1] : '\0';
    from = at + 1;
    if (c == '\r' && next == '\n') {
      out += kMark;
      out += kMark;
      ++from;
    } else if (c == '\r' || c == '\n') {
      out += kMark;
      out += c == '\n' ? kLoneLF : kLoneCR;
    } else if (next == '\r' || next == '\n' || TakenAfterMark(next)) {
      // The next byte's stored form begins with 0xB6, or is one of the marks.
      out += kMark;
      out += kOwnMark;
    } else {
      out += kMark;
    }
  }
}

std::string DecodeStoredValue(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  size_t from = 0;
  for (;;) {
    const size_t at = stored.find(kMark, from);
    out.append(stored.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    const char next = at + 1 < stored.size() ? stored[at + 1] : '\0';
    from = at + 2;
    switch (next) {
      case kMark: out += "\r\n"; break;
      case kLoneLF: out += '\n'; break;
      case kLoneCR: out += '\r'; break;
      case kOwnMark: out += kMark; break;
      default:
        out += kMark;
        from = at + 1;
        break;
    }
  }
}

}  // namespace ps5x::engine

#include "platform/text.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

namespace ps5x::platform {

std::string UpperCase(std::string_view s) {
  std::string r(s);
  UpperCaseInPlace(r);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  LowerCaseInPlace(r);
  return r;
}

void UpperCaseInPlace(std::string& s) {
  for (char& c : s) c = UpCase(c);
}

void LowerCaseInPlace(std::string& s) {
  for (char& c : s) c = LowCase(c);
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpCase(a[i]) != UpCase(b[i])) return false;
  return true;
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

size_t FindText(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty() || needle.size() > hay.size() || from > hay.size() - needle.size()) return std::string_view::npos;
  // Candidates are found with memchr, once for each case of the needle's
  // first byte (the same byte twice when it has no case): a page is
  // searched on the main thread for every request. Each case is looked for a
  // window at a time, and a place found is remembered until the search has
  // passed it: a case that does not occur near the match (or at all) costs
  // no more than the window, not a read to the end of the text, so a search
  // costs about the distance to what it finds.
  constexpr size_t kWindow = 4096;
  const char* d = hay.data();
  const size_t end = hay.size() - needle.size() + 1;  // candidates lie before end
  const std::string_view rest = needle.substr(1);
  const char upper = UpCase(needle[0]), lower = LowCase(needle[0]);
  if (upper == lower) {  // one byte to look for: no window needed
    for (size_t at = from; at < end;) {
      const void* q = ::memchr(d + at, upper, end - at);
      if (!q) break;
      const size_t i = size_t(static_cast<const char*>(q) - d);
      if (SameText(hay.substr(i + 1, rest.size()), rest)) return i;
      at = i + 1;
    }
    return std::string_view::npos;
  }
  struct Case {
    char c;
    size_t next;  // its first place at or after the search's position; npos: none before seen
    size_t seen;  // looked for up to here
  };
  Case cases[2] = {{upper, std::string_view::npos, from}, {lower, std::string_view::npos, from}};
  for (size_t at = from; at < end;) {
    const size_t windowEnd = end - at <= kWindow ? end : at + kWindow;
    size_t i = std::string_view::npos;
    for (Case& k : cases) {
      if (k.next == std::string_view::npos && k.seen < windowEnd) {
        const void* q = ::memchr(d + k.seen, k.c, windowEnd - k.seen);
        if (q) k.next = size_t(static_cast<const char*>(q) - d);
        k.seen = windowEnd;
      }
      i = std::min(i, k.next);
    }
    if (i == std::string_view::npos) {  // no candidate in the window
      at = windowEnd;
      continue;
    }
    if (SameText(hay.substr(i + 1, rest.size()), rest)) return i;
    for (Case& k : cases)
      if (k.next == i) {
        k.next = std::string_view::npos;
        k.seen = i + 1;
      }
    at = i + 1;
  }
  return std::string_view::npos;
}

size_t Pos(std::string_view sub, std::string_view s) {
  if (sub.empty() || sub.size() > s.size()) return 0;
  // glibc's memmem skips ahead far better than a scan for the first byte
  // when that byte is frequent ("<" in a page).
  const void* at = ::memmem(s.data(), s.size(), sub.data(), sub.size());
  return at ? size_t(static_cast<const char*>(at) - s.data()) + 1 : 0;
}

std::string Copy(std::string_view s, int64_t start, int64_t count) {
  if (start < 1) start = 1;
  if (count <= 0 || start > int64_t(s.size())) return {};
  size_t from = size_t(start - 1);
  size_t n = std::min<uint64_t>(uint64_t(count), s.size() - from);
  return std::string(s.substr(from, n));
}

std::string CopyFrom(std::string_view s, int64_t start) {
  if (start < 1) start = 1;
  if (start > int64_t(s.size())) return {};
  return std::string(s.substr(size_t(start - 1)));
}

std::string ReplaceAll(std::string_view s, std::string_view find, std::string_view with) {
  if (find.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (;;) {
    size_t p = s.find(find, i);
    if (p == std::string_view::npos) break;
    out.append(s.substr(i, p - i));
    out.append(with);
    i = p + find.size();
  }
  out.append(s.substr(i));
  return out;
}

std::vector<std::string> SplitNonEmpty(std::string_view s, char separator) {
  std::vector<std::string> out;
  for (;;) {
    const size_t p = s.find(separator);
    const std::string_view part = s.substr(0, p);
    if (!part.empty()) out.emplace_back(part);
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == kCR || c == kLF) {
      lines.emplace_back(text.substr(start, i - start));
      if (c == kCR && i + 1 < n && text[i + 1] == kLF) ++i;
      start = i + 1;
    }
    ++i;
  }
  if (start < n) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& l : lines) {
    out += l;
    out += kCRLF;
  }
  return out;
}

std::string NormaliseLines(std::string_view text) {
  std::string s(text);
  NormaliseLinesInPlace(s);
  return s;
}

namespace {

// Position of the last CR or LF before end, or npos (only LF is looked for
// when the text holds no CR).
size_t LastBreak(const char* d, size_t end, bool anyCR) {
  if (!anyCR) {
    const void* q = ::memrchr(d, kLF, end);
    return q ? size_t(static_cast<const char*>(q) - d) : std::string::npos;
  }
  while (end > 0) {
    --end;
    if (d[end] == kCR || d[end] == kLF) return end;
  }
  return std::string::npos;
}

}  // namespace

// Worked from the back: the text only grows, so every line is moved at most
// once, towards the end, and the front part that needs no change (up to the
// first lone break) is never touched.
void NormaliseLinesInPlace(std::string& s) {
  if (s.empty()) return;
  const char* b = s.data();
  const size_t n = s.size();
  size_t cr = 0, lf = 0, pairs = 0;
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, kCR, size_t(b + n - p)))); ++p) {
    ++cr;
    if (p + 1 < b + n && p[1] == kLF) ++pairs;
  }
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, kLF, size_t(b + n - p)))); ++p) ++lf;
  const bool endsWithBreak = s.back() == kCR || s.back() == kLF;
  const size_t out = n + (cr - pairs) + (lf - pairs) + (endsWithBreak ? 0 : 2);
  if (out == n) return;

  s.resize(out);
  char* d = s.data();
  size_t r = n, w = out;  // read and write ends; w - r is what [0, r) still needs
  if (!endsWithBreak) {
    d[--w] = kLF;
    d[--w] = kCR;
  }
  while (w > r) {
    const size_t k = LastBreak(d, r, cr > 0);  // w > r: a lone break is left
    // Invariant: while the text still needs room, a lone break is left in it.
    assert(k != std::string::npos);
    if (k == std::string::npos) break;
    const size_t tail = r - k - 1;
    std::memmove(d + w - tail, d + k + 1, tail);
    w -= tail;
    r = (d[k] == kLF && k > 0 && d[k - 1] == kCR) ? k - 1 : k;
    d[--w] = kLF;
    d[--w] = kCR;
  }
  // Invariant: the room made matches what the breaks needed.
  assert(w == r);
}

int32_t ToInteger(std::string_view t, int32_t def) {
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  if (i == t.size()) return def;

  // Hexadecimal forms: "$", "x", "X", "0x", "0X".
  size_t hexStart = std::string_view::npos;
  if (t[i] == '$' || t[i] == 'x' || t[i] == 'X')
    hexStart = i + 1;
  else if (t[i] == '0' && i + 1 < t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X'))
    hexStart = i + 2;
  if (hexStart != std::string_view::npos) {
    size_t digits = t.size() - hexStart;
    if (digits == 0 || digits > 8) return def;
    uint32_t v = 0;
    for (size_t k = hexStart; k < t.size(); ++k) {
      int h = HexDigitValue(t[k]);
      if (h < 0) return def;
      v = (v << 4) | uint32_t(h);
    }
    return int32_t(v);
  }

  bool negative = false;
  if (t[i] == '+' || t[i] == '-') {
    negative = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return def;
  // Leading zeros aside, at most ten digits can be in range, and ten cannot
  // overflow: one check per digit.
  size_t first = i;
  while (first + 1 < t.size() && t[first] == '0') ++first;
  if (t.size() - first > 10) {
    for (; i < t.size(); ++i)
      if (!IsDigit(t[i])) return def;
    return def;
  }
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    const unsigned d = unsigned(uint8_t(t[i])) - unsigned('0');
    if (d > 9) return def;
    v = v * 10 + d;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return def;
  return int32_t(v);
}

std::string IntToStr(int64_t v) {
  char digits[24];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace ps5x::platform

#include "engine/url_resolution.h"

#include <optional>

#include "platform/charset.h"
#include "platform/text.h"

namespace ps5x::engine {

namespace {

struct Parts {
  std::string scheme;                    // without ":" ("" when none)
  std::optional<std::string> authority;  // after "//"
  std::string path;
  std::optional<std::string> query;     // after "?"
  std::optional<std::string> fragment;  // after "#"
};

bool IsSchemeChar(char c) { return platform::IsLetter(c) || platform::IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// Blanks and control characters off both ends; tabs and line breaks out.
std::string Clean(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= ' ') ++b;
  while (e > b && uint8_t(s[e - 1]) <= ' ') --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (s[i] != '\t' && s[i] != '\r' && s[i] != '\n') out += s[i];
  return out;
}

std::string SchemeOf(std::string_view s) {
  if (s.empty() || !platform::IsLetter(s[0])) return {};
  size_t i = 1;
  while (i < s.size() && IsSchemeChar(s[i])) ++i;
  return i < s.size() && s[i] == ':' ? platform::LowerCase(s.substr(0, i)) : std::string();
}

bool IsWeb(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

Parts Split(std::string s) {
  Parts p;
  p.scheme = SchemeOf(s);
  size_t i = p.scheme.empty() ? 0 : p.scheme.size() + 1;
  const bool web = IsWeb(p.scheme);
  if (web || p.scheme.empty()) {
    // "\" separates like "/" before the query (in a relative reference only
    // when a web base will take it, which is the only kind resolved here).
    const size_t stop = s.find_first_of("?#", i);
    for (size_t k = i; k < (stop == std::string::npos ? s.size() : stop); ++k)
      if (s[k] == '\\') s[k] = '/';
  }
  if (s.compare(i, 2, "//") == 0) {
    const size_t end = s.find_first_of("/?#", i + 2);
    p.authority = s.substr(i + 2, (end == std::string::npos ? s.size() : end) - i - 2);
    i = end == std::string::npos ? s.size() : end;
  }
  const size_t pathEnd = s.find_first_of("?#", i);
  p.path = s.substr(i, (pathEnd == std::string::npos ? s.size() : pathEnd) - i);
  i = pathEnd == std::string::npos ? s.size() : pathEnd;
  if (i < s.size() && s[i] == '?') {
    const size_t end = s.find('#', i);
    p.query = s.substr(i + 1, (end == std::string::npos ? s.size() : end) - i - 1);
    i = end == std::string::npos ? s.size() : end;
  }
  if (i < s.size() && s[i] == '#') p.fragment = s.substr(i + 1);
  return p;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// A part of an address written as browsers send it.
void AppendEncoded(std::string& out, std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < part.size();) {
    char32_t cp;
    i += platform::ReadProductCharacter(part, i, cp);
    if (cp > ' ' && cp < 0x7F && cp != '"' && cp != '<' && cp != '>' && cp != '`') {
      out += char(cp);
      continue;
    }
    std::string bytes;
    platform::AppendUtf8(bytes, cp);
    for (char b : bytes) {
      out += '%';
      out += kHex[uint8_t(b) >> 4];
      out += kHex[uint8_t(b) & 0x0F];
    }
  }
}

std::string Join(const Parts& p) {
  std::string out;
  if (!p.scheme.empty()) out += p.scheme + ":";
  if (p.authority) {
    out += "//";
    AppendEncoded(out, *p.authority);
  }
  AppendEncoded(out, p.path);
  if (p.query) {
    out += '?';
    AppendEncoded(out, *p.query);
  }
  if (p.fragment) {
    out += '#';
    AppendEncoded(out, *p.fragment);
  }
  return out;
}

// The characters beyond ASCII of product text as %XX of their UTF-8 bytes,
// before the address is taken apart: the product's "&#N;" holds a "#".
std::string EncodeBeyondAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (uint8_t(text[i]) < 0x80 && text[i] != '&') {
      out += text[i++];
      continue;
    }
    char32_t cp;
    const size_t n = platform::ReadProductCharacter(text, i, cp);
    if (cp < 0x80) {
      out.append(text, i, n);
    } else {
      AppendEncoded(out, text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string ResolveUrl(std::string_view base, std::string_view reference) {
  const Parts r = Split(EncodeBeyondAscii(Clean(reference)));
  const Parts b = Split(EncodeBeyondAscii(Clean(base)));
  if (!r.scheme.empty() || b.scheme.empty()) {
    Parts t = r;
    if (IsWeb(t.scheme)) t.path = RemoveDotSegments(t.path);
    return Join(t);
  }
  Parts t;
  t.scheme = b.scheme;
  t.fragment = r.fragment;
  if (r.authority) {
    t.authority = r.authority;
    t.path = RemoveDotSegments(r.path);
    t.query = r.query;
  } else {
    t.authority = b.authority;
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.query ? r.query : b.query;
    } else {
      t.query = r.query;
      if (r.path[0] == '/') {
        t.path = RemoveDotSegments(r.path);
      } else if (b.authority && b.path.empty()) {
        t.path = RemoveDotSegments("/" + r.path);
      } else {
        const size_t slash = b.path.rfind('/');
        t.path = RemoveDotSegments((slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path);
      }
    }
  }
  return Join(t);
}

}  // namespace ps5x::engine

#include "platform/text_encoding.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/charset.h"
#include "platform/tag_attributes.h"
#include "platform/text.h"

namespace ps5x::platform {

namespace {

// How far into a body its declaration is looked for.
constexpr size_t kPrescanBytes = 1024;

// ---- Labels ------------------------------------------------------------------

// The encodings known by name here, with iconv's name for the ones it
// converts. Names in lower case, as scripts see them.
struct Known {
  std::string_view name;
  std::string_view converter;  // "" for the ones done here
};

constexpr std::array kKnown = std::to_array<Known>({
    {"utf-8", ""},
    {"windows-1252", ""},
    {"utf-16le", ""},
    {"utf-16be", ""},
    {"utf-32le", "UTF-32LE"},
    {"utf-32be", "UTF-32BE"},
    {"ibm866", "IBM866"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"macintosh", "MACINTOSH"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"windows-874", "CP874"},
    {"windows-1250", "CP1250"},
    {"windows-1251", "CP1251"},
    {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},
    {"windows-1255", "CP1255"},
    {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},
    {"windows-1258", "CP1258"},
    {"gbk", "GBK"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},
    {"euc-jp", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"shift_jis", "CP932"},
    {"euc-kr", "CP949"},
});

// The web's labels of those encodings (a label that is a name above names
// itself). A label found neither here nor above is asked of iconv.
struct Label {
  std::string_view label;
  std::string_view name;
};

constexpr std::array kLabels = std::to_array<Label>({
    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"},
    {"utf8", "utf-8"},
    {"x-unicode20utf8", "utf-8"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"csunicode", "utf-16le"},
    {"iso-10646-ucs-2", "utf-16le"},
    {"ucs-2", "utf-16le"},
    {"unicode", "utf-16le"},
    {"unicodefeff", "utf-16le"},
    {"utf-16", "utf-16le"},
    {"utf16", "utf-16le"},
    {"unicodefffe", "utf-16be"},
    {"utf-32", "utf-32le"},
    {"utf32", "utf-32le"},
    {"866", "ibm866"},
    {"cp866", "ibm866"},
    {"csibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"},
    {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"},
    {"iso88592", "iso-8859-2"},
    {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"},
    {"l2", "iso-8859-2"},
    {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"},
    {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"},
    {"iso88593", "iso-8859-3"},
    {"iso_8859-3", "iso-8859-3"},
    {"l3", "iso-8859-3"},
    {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"},
    {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"},
    {"iso88594", "iso-8859-4"},
    {"iso_8859-4", "iso-8859-4"},
    {"l4", "iso-8859-4"},
    {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"},
    {"cyrillic", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"},
    {"iso8859-5", "iso-8859-5"},
    {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"},
    {"arabic", "iso-8859-6"},
    {"asmo-708", "iso-8859-6"},
    {"ecma-114", "iso-8859-6"},
    {"iso-8859-6-e", "iso-8859-6"},
    {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"},
    {"iso8859-6", "iso-8859-6"},
    {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"},
    {"ecma-118", "iso-8859-7"},
    {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"},
    {"greek8", "iso-8859-7"},
    {"iso-ir-126", "iso-8859-7"},
    {"iso8859-7", "iso-8859-7"},
    {"iso88597", "iso-8859-7"},
    {"iso_8859-7", "iso-8859-7"},
    {"sun_eu_greek", "iso-8859-7"},
    {"csisolatinhebrew", "iso-8859-8"},
    {"hebrew", "iso-8859-8"},
    {"iso-8859-8-e", "iso-8859-8"},
    {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"},
    {"iso88598", "iso-8859-8"},
    {"iso_8859-8", "iso-8859-8"},
    {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"},
    {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"},
    {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"},
    {"iso885910", "iso-8859-10"},
    {"l6", "iso-8859-10"},
    {"latin6", "iso-8859-10"},
    {"iso8859-13", "iso-8859-13"},
    {"iso885913", "iso-8859-13"},
    {"iso8859-14", "iso-8859-14"},
    {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"},
    {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"},
    {"iso_8859-15", "iso-8859-15"},
    {"l9", "iso-8859-15"},
    {"cskoi8r", "koi8-r"},
    {"koi", "koi8-r"},
    {"koi8", "koi8-r"},
    {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-u"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"cp1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"cp1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"chinese", "gbk"},
    {"csgb2312", "gbk"},
    {"csiso58gb231280", "gbk"},
    {"gb2312", "gbk"},
    {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"},
    {"iso-ir-58", "gbk"},
    {"x-gbk", "gbk"},
    {"cp936", "gbk"},
    {"big5-hkscs", "big5"},
    {"cn-big5", "big5"},
    {"csbig5", "big5"},
    {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"},
    {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"},
    {"ms932", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"shift-jis", "shift_jis"},
    {"sjis", "shift_jis"},
    {"windows-31j", "shift_jis"},
    {"x-sjis", "shift_jis"},
    {"cp932", "shift_jis"},
    {"cseuckr", "euc-kr"},
    {"csksc56011987", "euc-kr"},
    {"iso-ir-149", "euc-kr"},
    {"korean", "euc-kr"},
    {"ks_c_5601-1987", "euc-kr"},
    {"ks_c_5601-1989", "euc-kr"},
    {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"},
    {"windows-949", "euc-kr"},
    {"cp949", "euc-kr"},
});

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view TrimLabel(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// True when iconv has a converter between name and UTF-32LE both ways.
bool IconvKnows(const std::string& name) {
  const iconv_t from = ::iconv_open("UTF-32LE", name.c_str());
  if (from == iconv_t(-1)) return false;
  ::iconv_close(from);
  const iconv_t to = ::iconv_open(name.c_str(), "UTF-32LE");
  if (to == iconv_t(-1)) return false;
  ::iconv_close(to);
  return true;
}

// ---- Decoding ------------------------------------------------------------------

// The replacement character as product text.
void AppendReplacement(std::string& out) { AppendProductCharacter(out, kReplacementCharacter); }

// UTF-8 as product text; a byte order mark is dropped only where the body
// starts (atStart), anywhere else it is a character like any other.
std::string DecodeUtf8Text(std::string_view in, bool atStart = true) {
  if (atStart && in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  size_t i = 0;
  while (i < in.size()) {
    // A run of ASCII in one append.
    size_t run = i;
    while (run < in.size() && uint8_t(in[run]) < 0x80) ++run;
    out.append(in, i, run - i);
    i = run;
    if (i == in.size()) break;
    char32_t cp;
    const size_t n = DecodeUtf8(in, i, cp);
    if (n == 0) {
      AppendReplacement(out);
      ++i;
    } else {
      AppendProductCharacter(out, cp);
      i += n;
    }
  }
  return out;
}

std::string DecodeUtf16Text(std::string_view in, bool bigEndian) {
  const size_t units = in.size() / 2;
  auto unit = [&](size_t k) -> char32_t {
    const uint8_t a = uint8_t(in[2 * k]), b = uint8_t(in[2 * k + 1]);
    return bigEndian ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  std::string out;
  out.reserve(units + units / 8);
  size_t k = 0;
  if (units > 0 && unit(0) == 0xFEFF) k = 1;
  for (; k < units; ++k) {
    const char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        AppendProductCharacter(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      AppendReplacement(out);  // a lone surrogate
    } else {
      AppendProductCharacter(out, u);
    }
  }
  if (in.size() % 2 != 0) AppendReplacement(out);  // a last odd byte
  return out;
}

// Closes an iconv converter when it goes.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : cd_(::iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != iconv_t(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

char32_t ReadUtf32LE(const char* p) {
  const auto b = [&](int k) { return char32_t(uint8_t(p[k])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Through iconv to UTF-32LE, character by character into product text. A
// byte sequence that is no character becomes the replacement character and
// the conversion goes on after its first byte.
std::string DecodeConverted(std::string_view in, const std::string& converter) {
  Converter cd("UTF-32LE", converter);
  if (!cd.ok()) return std::string(in);  // cannot happen for a known encoding
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  char buffer[4096];
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  bool first = true;
  auto flush = [&](char* end) {
    for (char* p = buffer; p + 4 <= end; p += 4) {
      const char32_t cp = ReadUtf32LE(p);
      // A byte order mark at the very start belongs to the encoding.
      if (!(first && cp == 0xFEFF)) AppendProductCharacter(out, cp);
      first = false;
    }
  };
  while (left > 0) {
    char* dst = buffer;
    size_t room = sizeof buffer;
    const size_t r = ::iconv(cd.get(), &src, &left, &dst, &room);
    const int err = errno;
    flush(dst);
    if (r != size_t(-1)) continue;
    if (err == E2BIG) continue;
    AppendReplacement(out);
    first = false;
    if (err == EILSEQ) {
      ++src;
      --left;
    } else {  // EINVAL: cut short at the end
      left = 0;
    }
  }
  char* dst = buffer;
  size_t room = sizeof buffer;
  ::iconv(cd.get(), nullptr, nullptr, &dst, &room);
  flush(dst);
  return out;
}

// ---- Encoding ------------------------------------------------------------------

void AppendReference(std::string& out, char32_t cp) {
  out += "&#";
  out += IntToStr(int64_t(cp));
  out += ';';
}

// Product text through iconv into converter's encoding; a character it
// cannot hold goes as a reference, itself converted (ASCII, which every
// encoding here holds; a stateful one stays in the right state).
std::string EncodeConverted(std::string_view text, const std::string& converter) {
  Converter cd(converter, "UTF-32LE");
  std::string out;
  if (!cd.ok()) return out;
  auto units = [](std::string& to, char32_t cp) {
    for (int k = 0; k < 4; ++k) to += char((cp >> (8 * k)) & 0xFF);
  };
  std::string in;
  in.reserve(text.size() * 4);
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += ReadProductCharacter(text, i, cp);
    units(in, cp);
  }
  // Converts from src on; false when a character cannot be converted (src
  // then points at it).
  char buffer[4096];
  auto run = [&](char*& src, size_t& left) {
    while (left > 0) {
      char* dst = buffer;
      size_t room = sizeof buffer;
      const size_t r = ::iconv(cd.get(), &src, &left, &dst, &room);
      const int err = errno;
      out.append(buffer, size_t(dst - buffer));
      if (r == size_t(-1) && err != E2BIG) return false;
    }
    return true;
  };
  char* src = in.data();
  size_t left = in.size();
  while (!run(src, left)) {
    std::string reference;
    AppendReference(reference, ReadUtf32LE(src));
    src += 4;
    left -= 4;
    std::string refUnits;
    for (char c : reference) units(refUnits, char32_t(uint8_t(c)));
    char* rsrc = refUnits.data();
    size_t rleft = refUnits.size();
    run(rsrc, rleft);
  }
  char* dst = buffer;
  size_t room = sizeof buffer;
  ::iconv(cd.get(), nullptr, nullptr, &dst, &room);
  out.append(buffer, size_t(dst - buffer));
  return out;
}

std::string EncodeUtf8Text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += ReadProductCharacter(text, i, cp);
    AppendUtf8(out, cp);
  }
  return out;
}

// ---- Detection -----------------------------------------------------------------

struct Utf8Survey {
  bool valid = true;       // every byte belongs to a valid sequence
  bool multiByte = false;  // at least one valid sequence of two or more bytes
};

Utf8Survey SurveyUtf8(std::string_view s) {
  Utf8Survey survey;
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      survey.valid = false;
      ++i;
    } else {
      survey.multiByte = true;
      i += n;
    }
    if (!survey.valid && survey.multiByte) break;  // nothing more to learn
  }
  return survey;
}

bool IsUtf16Or32(const TextEncoding& e) {
  const std::string& n = e.Name();
  return n == "utf-16le" || n == "utf-16be" || n == "utf-32le" || n == "utf-32be";
}

std::optional<TextEncoding> ByteOrderMark(std::string_view b) {
  auto starts = [&](std::string_view mark) { return b.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF"sv)) return TextEncoding::Utf8();
  if (starts("\xFF\xFE\x00\x00"sv)) return TextEncoding::ForLabel("utf-32le");
  if (starts("\x00\x00\xFE\xFF"sv)) return TextEncoding::ForLabel("utf-32be");
  if (starts("\xFF\xFE"sv)) return TextEncoding::ForLabel("utf-16le");
  if (starts("\xFE\xFF"sv)) return TextEncoding::ForLabel("utf-16be");
  return std::nullopt;
}

// UTF-16 or UTF-32 without a mark, from the first four bytes: a document
// that starts with an ASCII character ("<", a blank) has NULs beside it.
std::optional<TextEncoding> WideWithoutMark(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const auto z = [&](int k) { return b[size_t(k)] == '\0'; };
  if (!z(0) && z(1) && z(2) && z(3)) return TextEncoding::ForLabel("utf-32le");
  if (z(0) && z(1) && z(2) && !z(3)) return TextEncoding::ForLabel("utf-32be");
  if (!z(0) && z(1) && !z(2) && z(3)) return TextEncoding::ForLabel("utf-16le");
  if (z(0) && !z(1) && z(2) && !z(3)) return TextEncoding::ForLabel("utf-16be");
  return std::nullopt;
}

// The charset parameter of a MIME type ("text/html; charset=utf-8", in a
// Content-Type or a meta tag's content): parameters are separated by ";"
// outside quotes, a value is a token or a quoted string.
std::string CharsetParameter(std::string_view type) {
  size_t i = type.find(';');
  while (i != std::string_view::npos && i < type.size()) {
    ++i;  // past the ";"
    while (i < type.size() && IsBlank(type[i])) ++i;
    const size_t nameAt = i;
    while (i < type.size() && type[i] != '=' && type[i] != ';' && !IsBlank(type[i])) ++i;
    const std::string_view name = type.substr(nameAt, i - nameAt);
    while (i < type.size() && IsBlank(type[i])) ++i;
    std::string value;
    if (i < type.size() && type[i] == '=') {
      ++i;
      while (i < type.size() && IsBlank(type[i])) ++i;
      if (i < type.size() && (type[i] == '"' || type[i] == '\'')) {
        const char quote = type[i++];
        const size_t end = type.find(quote, i);
        value = type.substr(i, (end == std::string_view::npos ? type.size() : end) - i);
        i = end == std::string_view::npos ? type.size() : end + 1;
      } else {
        const size_t start = i;
        while (i < type.size() && type[i] != ';' && !IsBlank(type[i])) ++i;
        value = type.substr(start, i - start);
      }
    }
    if (SameText(name, "charset")) return value;
    i = type.find(';', i);
  }
  return {};
}

// The charset in a meta tag's content, found as browsers find it: after the
// first "charset" followed by "=", wherever it stands.
std::string MetaContentCharset(std::string_view content) {
  for (size_t at = FindText(content, "charset"); at != std::string_view::npos;
       at = FindText(content, "charset", at + 7)) {
    size_t i = at + 7;
    while (i < content.size() && IsBlank(content[i])) ++i;
    if (i >= content.size() || content[i] != '=') continue;
    ++i;
    while (i < content.size() && IsBlank(content[i])) ++i;
    if (i < content.size() && (content[i] == '"' || content[i] == '\'')) {
      const char quote = content[i++];
      const size_t end = content.find(quote, i);
      return std::string(content.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    }
    const size_t start = i;
    while (i < content.size() && !IsBlank(content[i]) && content[i] != ';') ++i;
    return std::string(content.substr(start, i - start));
  }
  return {};
}

// The label a document declares in its first bytes: the XML declaration's
// encoding, or the first <meta> that names a charset. Comments are passed
// over (a commented-out meta does not count).
std::string DeclaredLabel(std::string_view head) {
  size_t start = 0;
  while (start < head.size() && IsBlank(head[start])) ++start;
  if (head.substr(start, 5) == "<?xml") {
    const size_t end = head.find("?>", start);
    const std::string_view decl =
        head.substr(start + 5, end == std::string_view::npos ? std::string_view::npos : end - start - 5);
    if (auto v = TagAttributeValue(decl, "encoding")) return std::string(*v);
    return {};
  }
  for (size_t i = head.find('<'); i != std::string_view::npos; i = head.find('<', i + 1)) {
    if (head.substr(i, 4) == "<!--") {
      const size_t end = head.find("-->", i + 4);
      if (end == std::string_view::npos) return {};
      i = end + 2;
      continue;
    }
    if (!StartsWithText(head.substr(i), "<meta") || i + 5 >= head.size()) continue;
    const char after = head[i + 5];
    if (!IsBlank(after) && after != '/') continue;
    const size_t gt = head.find('>', i);
    const std::string_view attrs =
        head.substr(i + 5, gt == std::string_view::npos ? std::string_view::npos : gt - i - 5);
    if (auto charset = TagAttributeValue(attrs, "charset")) return std::string(*charset);
    auto equiv = TagAttributeValue(attrs, "http-equiv");
    auto content = TagAttributeValue(attrs, "content");
    if (equiv && content && SameText(*equiv, "content-type")) {
      std::string label = MetaContentCharset(*content);
      if (!label.empty()) return label;
    }
  }
  return {};
}

// A declaration checked against the bytes (see the top of the header).
TextEncoding Verified(const TextEncoding& declared, std::string_view body) {
  if (declared.Name() != "utf-8" && declared.Name() != "windows-1252") return declared;
  const Utf8Survey survey = SurveyUtf8(body);
  if (declared.Name() == "utf-8" && !survey.valid && !survey.multiByte) return TextEncoding::Windows1252();
  if (declared.Name() == "windows-1252" && survey.valid && survey.multiByte) return TextEncoding::Utf8();
  return declared;
}

}  // namespace

// ---- TextEncoding --------------------------------------------------------------

TextEncoding TextEncoding::Utf8() { return TextEncoding(Kind::kUtf8, "utf-8", ""); }
TextEncoding TextEncoding::Windows1252() { return TextEncoding(Kind::kWindows1252, "windows-1252", ""); }

std::optional<TextEncoding> TextEncoding::ForLabel(std::string_view label) {
  label = TrimLabel(label);
  if (label.empty()) return std::nullopt;
  const std::string lower = LowerCase(label);
  std::string_view name = lower;
  for (const Label& l : kLabels)
    if (l.label == lower) name = l.name;
  for (const Known& k : kKnown) {
    if (k.name != name) continue;
    if (name == "utf-8") return Utf8();
    if (name == "windows-1252") return Windows1252();
    if (name == "utf-16le") return TextEncoding(Kind::kUtf16LE, "utf-16le", "");
    if (name == "utf-16be") return TextEncoding(Kind::kUtf16BE, "utf-16be", "");
    return TextEncoding(Kind::kConverted, std::string(k.name), std::string(k.converter));
  }
  // A label only iconv knows; names with odd characters are not asked.
  if (lower.size() > 40 || lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:") != std::string::npos)
    return std::nullopt;
  const std::string upper = UpperCase(lower);
  if (!IconvKnows(upper)) return std::nullopt;
  return TextEncoding(Kind::kConverted, lower, upper);
}

std::optional<TextEncoding> TextEncoding::ForLabelList(std::string_view labels) {
  size_t i = 0;
  while (i < labels.size()) {
    while (i < labels.size() && (IsBlank(labels[i]) || labels[i] == ',')) ++i;
    const size_t start = i;
    while (i < labels.size() && !IsBlank(labels[i]) && labels[i] != ',') ++i;
    if (i > start)
      if (auto e = ForLabel(labels.substr(start, i - start))) return e;
  }
  return std::nullopt;
}

std::string TextEncoding::Decode(std::string_view bytes) const {
  switch (kind_) {
    case Kind::kWindows1252: return std::string(bytes);  // the product's own bytes
    case Kind::kUtf8: return DecodeUtf8Text(bytes);
    case Kind::kUtf16LE: return DecodeUtf16Text(bytes, false);
    case Kind::kUtf16BE: return DecodeUtf16Text(bytes, true);
    case Kind::kConverted: break;
  }
  return DecodeConverted(bytes, converter_);
}

void TextEncoding::DecodeInPlace(std::string& bytes) const {
  if (kind_ == Kind::kWindows1252) return;
  if (kind_ == Kind::kUtf8) {
    const auto ascii = std::find_if(bytes.begin(), bytes.end(), [](char c) { return uint8_t(c) >= 0x80; });
    if (ascii == bytes.end()) return;
    // The ASCII before the first other byte (a mark is one) stays where it is.
    const size_t from = size_t(ascii - bytes.begin());
    std::string rest = DecodeUtf8Text(std::string_view(bytes).substr(from), from == 0);
    bytes.resize(from);
    bytes += rest;
    return;
  }
  bytes = Decode(bytes);
}

std::string TextEncoding::Encode(std::string_view text) const {
  switch (kind_) {
    case Kind::kWindows1252: return std::string(text);  // a reference is all 1252 can send for the rest
    case Kind::kUtf8:
    case Kind::kUtf16LE:
    case Kind::kUtf16BE: return EncodeUtf8Text(text);
    case Kind::kConverted: break;
  }
  if (name_ == "utf-32le" || name_ == "utf-32be") return EncodeUtf8Text(text);
  return EncodeConverted(text, converter_);
}

// ---- Bodies --------------------------------------------------------------------

bool IsTextBody(std::string_view contentType, std::string_view body) {
  std::string type = LowerCase(contentType.substr(0, contentType.find(';')));
  const size_t first = type.find_first_not_of(" \t");
  if (first == std::string::npos) return true;
  type.erase(0, first);
  type.erase(type.find_last_not_of(" \t") + 1);
  if (type.starts_with("text/")) return true;
  for (std::string_view word : {"xml", "json", "javascript", "ecmascript", "html", "rss", "atom"})
    if (type.find(word) != std::string::npos) return true;
  if (type == "application/octet-stream" || type == "binary/octet-stream" || type == "application/unknown") {
    if (ByteOrderMark(body)) return true;
    return body.substr(0, kPrescanBytes).find('\0') == std::string_view::npos;
  }
  return false;
}

std::string ContentTypeCharset(std::string_view contentType) { return CharsetParameter(contentType); }

TextEncoding DetectBodyEncoding(std::string_view contentType, std::string_view body) {
  if (auto mark = ByteOrderMark(body)) return *mark;
  const std::string headerLabel = ContentTypeCharset(contentType);
  if (auto declared = TextEncoding::ForLabel(headerLabel)) {
    if (!IsUtf16Or32(*declared)) return Verified(*declared, body);
    if (auto wide = WideWithoutMark(body)) return *wide;
    return *declared;
  }
  if (auto wide = WideWithoutMark(body)) return *wide;
  if (body.starts_with("\x4C\x6F\xA7\x94")) {
    // "<?xm" in EBCDIC: the declaration says which EBCDIC page.
    const auto ebcdic = TextEncoding::ForLabel("cp037");
    if (ebcdic) {
      const auto declared = TextEncoding::ForLabel(DeclaredLabel(ebcdic->Decode(body.substr(0, kPrescanBytes))));
      return declared ? *declared : *ebcdic;
    }
  }
  const std::string label = DeclaredLabel(body.substr(0, kPrescanBytes));
  if (auto declared = TextEncoding::ForLabel(label)) {
    if (IsUtf16Or32(*declared)) return Verified(TextEncoding::Utf8(), body);
    return Verified(*declared, body);
  }
  return SurveyUtf8(body).valid ? TextEncoding::Utf8() : TextEncoding::Windows1252();
}

}  // namespace ps5x::platform

#include "engine/markup.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/work_limits.h"
#include "platform/charset.h"
#include "platform/tag_attributes.h"
#include "platform/text.h"

namespace ps5x::engine::markup {

using platform::SameText;

namespace {

// ---- Character references ------------------------------------------------------

struct Entity {
  std::string_view name;
  char32_t cp;
};

// HTML's named character references (those of HTML 4 with "apos" and the
// capital forms of the four that browsers also take), sorted by name in
// byte order for the binary search.
constexpr auto kEntities = std::to_array<Entity>({
    {"AElig", 0xC6},    {"AMP", 0x26},      {"Aacute", 0xC1},   {"Acirc", 0xC2},     {"Agrave", 0xC0},
    {"Alpha", 0x391},   {"Aring", 0xC5},    {"Atilde", 0xC3},   {"Auml", 0xC4},      {"Beta", 0x392},
    {"Ccedil", 0xC7},   {"Chi", 0x3A7},     {"Dagger", 0x2021}, {"Delta", 0x394},    {"ETH", 0xD0},
    {"Eacute", 0xC9},   {"Ecirc", 0xCA},    {"Egrave", 0xC8},   {"Epsilon", 0x395},  {"Eta", 0x397},
    {"Euml", 0xCB},     {"GT", 0x3E},       {"Gamma", 0x393},   {"Iacute", 0xCD},    {"Icirc", 0xCE},
    {"Igrave", 0xCC},   {"Iota", 0x399},    {"Iuml", 0xCF},     {"Kappa", 0x39A},    {"LT", 0x3C},
    {"Lambda", 0x39B},  {"Mu", 0x39C},      {"Ntilde", 0xD1},   {"Nu", 0x39D},       {"OElig", 0x152},
    {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Ograve", 0xD2},   {"Omega", 0x3A9},    {"Omicron", 0x39F},
    {"Oslash", 0xD8},   {"Otilde", 0xD5},   {"Ouml", 0xD6},     {"Phi", 0x3A6},      {"Pi", 0x3A0},
    {"Prime", 0x2033},  {"Psi", 0x3A8},     {"QUOT", 0x22},     {"Rho", 0x3A1},      {"Scaron", 0x160},
    {"Sigma", 0x3A3},   {"THORN", 0xDE},    {"Tau", 0x3A4},     {"Theta", 0x398},    {"Uacute", 0xDA},
    {"Ucirc", 0xDB},    {"Ugrave", 0xD9},   {"Upsilon", 0x3A5}, {"Uuml", 0xDC},      {"Xi", 0x39E},
    {"Yacute", 0xDD},   {"Yuml", 0x178},    {"Zeta", 0x396},    {"aacute", 0xE1},    {"acirc", 0xE2},
    {"acute", 0xB4},    {"aelig", 0xE6},    {"agrave", 0xE0},   {"alefsym", 0x2135}, {"alpha", 0x3B1},
    {"amp", 0x26},      {"and", 0x2227},    {"ang", 0x2220},    {"apos", 0x27},      {"aring", 0xE5},
    {"asymp", 0x2248},  {"atilde", 0xE3},   {"auml", 0xE4},     {"bdquo", 0x201E},   {"beta", 0x3B2},
    {"brvbar", 0xA6},   {"bull", 0x2022},   {"cap", 0x2229},    {"ccedil", 0xE7},    {"cedil", 0xB8},
    {"cent", 0xA2},     {"chi", 0x3C7},     {"circ", 0x2C6},    {"clubs", 0x2663},   {"cong", 0x2245},
    {"copy", 0xA9},     {"crarr", 0x21B5},  {"cup", 0x222A},    {"curren", 0xA4},    {"dArr", 0x21D3},
    {"dagger", 0x2020}, {"darr", 0x2193},   {"deg", 0xB0},      {"delta", 0x3B4},    {"diams", 0x2666},
    {"divide", 0xF7},   {"eacute", 0xE9},   {"ecirc", 0xEA},    {"egrave", 0xE8},    {"empty", 0x2205},
    {"emsp", 0x2003},   {"ensp", 0x2002},   {"epsilon", 0x3B5}, {"equiv", 0x2261},   {"eta", 0x3B7},
    {"eth", 0xF0},      {"euml", 0xEB},     {"euro", 0x20AC},   {"exist", 0x2203},   {"fnof", 0x192},
    {"forall", 0x2200}, {"frac12", 0xBD},   {"frac14", 0xBC},   {"frac34", 0xBE},    {"frasl", 0x2044},
    {"gamma", 0x3B3},   {"ge", 0x2265},     {"gt", 0x3E},       {"hArr", 0x21D4},    {"harr", 0x2194},
    {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED},   {"icirc", 0xEE},     {"iexcl", 0xA1},
    {"igrave", 0xEC},   {"image", 0x2111},  {"infin", 0x221E},  {"int", 0x222B},     {"iota", 0x3B9},
    {"iquest", 0xBF},   {"isin", 0x2208},   {"iuml", 0xEF},     {"kappa", 0x3BA},    {"lArr", 0x21D0},
    {"lambda", 0x3BB},  {"lang", 0x2329},   {"laquo", 0xAB},    {"larr", 0x2190},    {"lceil", 0x2308},
    {"ldquo", 0x201C},  {"le", 0x2264},     {"lfloor", 0x230A}, {"lowast", 0x2217},  {"loz", 0x25CA},
    {"lrm", 0x200E},    {"lsaquo", 0x2039}, {"lsquo", 0x2018},  {"lt", 0x3C},        {"macr", 0xAF},
    {"mdash", 0x2014},  {"micro", 0xB5},    {"middot", 0xB7},   {"minus", 0x2212},   {"mu", 0x3BC},
    {"nabla", 0x2207},  {"nbsp", 0xA0},     {"ndash", 0x2013},  {"ne", 0x2260},      {"ni", 0x220B},
    {"not", 0xAC},      {"notin", 0x2209},  {"nsub", 0x2284},   {"ntilde", 0xF1},    {"nu", 0x3BD},
    {"oacute", 0xF3},   {"ocirc", 0xF4},    {"oelig", 0x153},   {"ograve", 0xF2},    {"oline", 0x203E},
    {"omega", 0x3C9},   {"omicron", 0x3BF}, {"oplus", 0x2295},  {"or", 0x2228},      {"ordf", 0xAA},
    {"ordm", 0xBA},     {"oslash", 0xF8},   {"otilde", 0xF5},   {"otimes", 0x2297},  {"ouml", 0xF6},
    {"para", 0xB6},     {"part", 0x2202},   {"permil", 0x2030}, {"perp", 0x22A5},    {"phi", 0x3C6},
    {"pi", 0x3C0},      {"piv", 0x3D6},     {"plusmn", 0xB1},   {"pound", 0xA3},     {"prime", 0x2032},
    {"prod", 0x220F},   {"prop", 0x221D},   {"psi", 0x3C8},     {"quot", 0x22},      {"rArr", 0x21D2},
    {"radic", 0x221A},  {"rang", 0x232A},   {"raquo", 0xBB},    {"rarr", 0x2192},    {"rceil", 0x2309},
    {"rdquo", 0x201D},  {"real", 0x211C},   {"reg", 0xAE},      {"rfloor", 0x230B},  {"rho", 0x3C1},
    {"rlm", 0x200F},    {"rsaquo", 0x203A}, {"rsquo", 0x2019},  {"sbquo", 0x201A},   {"scaron", 0x161},
    {"sdot", 0x22C5},   {"sect", 0xA7},     {"shy", 0xAD},      {"sigma", 0x3C3},    {"sigmaf", 0x3C2},
    {"sim", 0x223C},    {"spades", 0x2660}, {"sub", 0x2282},    {"sube", 0x2286},    {"sum", 0x2211},
    {"sup", 0x2283},    {"sup1", 0xB9},     {"sup2", 0xB2},     {"sup3", 0xB3},      {"supe", 0x2287},
    {"szlig", 0xDF},    {"tau", 0x3C4},     {"there4", 0x2234}, {"theta", 0x3B8},    {"thetasym", 0x3D1},
    {"thinsp", 0x2009}, {"thorn", 0xFE},    {"tilde", 0x2DC},   {"times", 0xD7},     {"trade", 0x2122},
    {"uArr", 0x21D1},   {"uacute", 0xFA},   {"uarr", 0x2191},   {"ucirc", 0xFB},     {"ugrave", 0xF9},
    {"uml", 0xA8},      {"upsih", 0x3D2},   {"upsilon", 0x3C5}, {"uuml", 0xFC},      {"weierp", 0x2118},
    {"xi", 0x3BE},      {"yacute", 0xFD},   {"yen", 0xA5},      {"yuml", 0xFF},      {"zeta", 0x3B6},
    {"zwj", 0x200D},    {"zwnj", 0x200C},
});

std::optional<char32_t> EntityByName(std::string_view name) {
  const auto it = std::lower_bound(kEntities.begin(), kEntities.end(), name,
                                   [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == kEntities.end() || it->name != name) return std::nullopt;
  return it->cp;
}

// Browsers decode these also without their ";" in text: the Latin-1 ones and
// the four markup characters.
bool IsLegacyEntity(const Entity& e) { return (e.cp >= 0xA0 && e.cp <= 0xFF) || e.cp < 0x80; }

bool IsAsciiAlnum(char c) { return platform::IsLetter(c) || platform::IsDigit(c); }

// The character of a numeric reference's value: none is U+FFFD, and 0x80 to
// 0x9F are the Windows-1252 characters of those bytes (what pages mean by
// them, and what browsers show).
char32_t NumericCharacter(uint32_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return platform::kReplacementCharacter;
  if (v >= 0x80 && v <= 0x9F) return platform::Cp1252CodePoint(uint8_t(v));
  return v;
}

enum class Flavour { kXml, kHtml };

// Decodes the reference at s[i] (a "&") into out; answers how many bytes it
// took, 0 when there is none (the "&" is then text). Numeric references may
// lack their ";". Named ones need it, except in HTML for the legacy names,
// of which the longest that starts there is taken.
size_t DecodeReference(std::string_view s, size_t i, std::string& out, Flavour flavour) {
  size_t k = i + 1;
  if (k < s.size() && s[k] == '#') {
    ++k;
    const bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    const size_t digitsAt = k;
    uint32_t v = 0;
    while (k < s.size()) {
      const int d = hex ? platform::HexDigitValue(s[k]) : (platform::IsDigit(s[k]) ? s[k] - '0' : -1);
      if (d < 0) break;
      if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + uint32_t(d);
      ++k;
    }
    if (k == digitsAt) return 0;
    if (k < s.size() && s[k] == ';') ++k;
    platform::AppendProductCharacter(out, NumericCharacter(v));
    return k - i;
  }
  while (k < s.size() && IsAsciiAlnum(s[k]) && k - i <= 32) ++k;
  const std::string_view name = s.substr(i + 1, k - i - 1);
  if (name.empty()) return 0;
  if (k < s.size() && s[k] == ';') {
    if (auto cp = EntityByName(name)) {
      platform::AppendProductCharacter(out, *cp);
      return k + 1 - i;
    }
  }
  if (flavour != Flavour::kHtml) return 0;
  for (size_t len = name.size(); len >= 2; --len) {
    const auto it = std::lower_bound(kEntities.begin(), kEntities.end(), name.substr(0, len),
                                     [](const Entity& e, std::string_view n) { return e.name < n; });
    if (it != kEntities.end() && it->name == name.substr(0, len) && IsLegacyEntity(*it)) {
      platform::AppendProductCharacter(out, it->cp);
      return len + 1;
    }
  }
  return 0;
}

// References of text decoded into out.
void AppendDecoded(std::string& out, std::string_view text, Flavour flavour) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    out.append(text, i, (amp == std::string_view::npos ? text.size() : amp) - i);
    if (amp == std::string_view::npos) break;
    const size_t n = DecodeReference(text, amp, out, flavour);
    if (n == 0) out += '&';
    i = amp + std::max<size_t>(n, 1);
  }
}

// ---- Markup --------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsNameStart(char c) { return platform::IsLetter(c) || c == '_' || c == ':' || uint8_t(c) >= 0x80; }
bool IsNameChar(char c) { return IsNameStart(c) || platform::IsDigit(c) || c == '-' || c == '.'; }

// One piece of markup that starts with "<".
struct Markup {
  enum class Kind { kText, kStart, kEnd, kComment, kCData, kOther };
  Kind kind = Kind::kText;
  size_t begin = 0, end = 0;  // [begin, end) in the text; for kText end = begin + 1
  std::string_view name;      // kStart, kEnd
  std::string_view attrs;     // kStart: after the name, before ">" or "/>"
  bool empty = false;         // kStart written "<name .../>"
};

// End of a tag whose name ends at i: the ">" outside a quoted attribute
// value (a quote counts only right after "="); npos when there is none.
size_t TagEnd(std::string_view s, size_t i) {
  bool afterEquals = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '>') return i;
    if (c == '=') {
      afterEquals = true;
      continue;
    }
    if (afterEquals && (c == '"' || c == '\'')) {
      const size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return s.find('>', i);
      i = close;
    }
    if (!IsBlank(c)) afterEquals = false;
  }
  return std::string_view::npos;
}

// Everything up to and including `close` after `from`, or the rest of the
// text when it never comes.
size_t PastClose(std::string_view s, size_t from, std::string_view close) {
  const size_t at = s.find(close, from);
  return at == std::string_view::npos ? s.size() : at + close.size();
}

// The markup at s[i] (which is "<").
Markup ReadMarkup(std::string_view s, size_t i) {
  Markup m;
  m.begin = i;
  m.end = i + 1;
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("<!--")) {
    m.kind = Markup::Kind::kComment;
    m.end = PastClose(s, i + 4, "-->");
  } else if (rest.starts_with("<![CDATA[")) {
    m.kind = Markup::Kind::kCData;
    m.end = PastClose(s, i + 9, "]]>");
  } else if (rest.starts_with("<?")) {
    m.kind = Markup::Kind::kOther;
    m.end = PastClose(s, i + 2, "?>");
  } else if (rest.starts_with("<!")) {
    // A declaration; a DOCTYPE's internal subset may hold ">".
    m.kind = Markup::Kind::kOther;
    const size_t gt = s.find('>', i);
    const size_t bracket = s.find('[', i);
    if (bracket != std::string_view::npos && (gt == std::string_view::npos || bracket < gt))
      m.end = PastClose(s, PastClose(s, bracket, "]"), ">");
    else
      m.end = gt == std::string_view::npos ? s.size() : gt + 1;
  } else {
    const bool closing = rest.size() > 1 && rest[1] == '/';
    size_t n = i + (closing ? 2 : 1);
    if (n >= s.size() || !IsNameStart(s[n])) return m;  // "<" as text
    const size_t nameAt = n;
    while (n < s.size() && IsNameChar(s[n])) ++n;
    const size_t gt = TagEnd(s, n);
    if (gt == std::string_view::npos) {  // cut off: the rest is this tag
      m.kind = Markup::Kind::kOther;
      m.end = s.size();
      return m;
    }
    m.kind = closing ? Markup::Kind::kEnd : Markup::Kind::kStart;
    m.name = s.substr(nameAt, n - nameAt);
    m.end = gt + 1;
    if (!closing) {
      m.empty = gt > n && s[gt - 1] == '/';
      m.attrs = s.substr(n, gt - n - (m.empty ? 1 : 0));
    }
  }
  return m;
}

// The next piece of markup at or after i that is not text; kind kText with
// begin == size when there is none.
Markup NextMarkup(std::string_view s, size_t i) {
  for (size_t lt = s.find('<', i); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
    Markup m = ReadMarkup(s, lt);
    if (m.kind != Markup::Kind::kText) return m;
  }
  Markup none;
  none.begin = none.end = s.size();
  return none;
}

// An element of a text: its start tag and how far it reaches.
struct Element {
  Markup start;
  size_t contentBegin = 0, contentEnd = 0;  // the content (empty for <x/>)
  size_t end = 0;                           // after its end tag
};

// How the element of one start tag ends. An end tag closes the latest open
// start tag of its name (names compared without regard to ASCII case), so an
// element runs to the "</name>" at which the nesting of that one name comes
// back to 0; a start tag no end tag closes stays open.
struct Closing {
  bool closed = false;    // its end tag was found (or it is written <x/>)
  size_t contentEnd = 0;  // closed: where its end tag begins
  size_t end = 0;         // closed: after its end tag
  size_t nextSame = 0;    // where the next start tag of its name begins (or
                          // the text's end)
};

// The closing of start (a start tag of s), read from the text after it: up
// to its end tag, or to the text's end when it stays open. Only the nesting
// of its own name is counted, so nothing is kept per tag. knownOpen: the
// tag is known to stay open, and the reading stops at the next start tag
// of its name.
Closing ReadToClose(std::string_view s, const Markup& start, bool knownOpen) {
  Closing c;
  c.nextSame = s.size();
  if (start.empty) {
    c.closed = true;
    c.contentEnd = c.end = start.end;
    return c;
  }
  size_t depth = 1;
  bool sameSeen = false;
  for (Markup m = NextMarkup(s, start.end); m.kind != Markup::Kind::kText; m = NextMarkup(s, m.end)) {
    PollAbortRequest();
    if ((m.kind != Markup::Kind::kStart && m.kind != Markup::Kind::kEnd) || !SameText(m.name, start.name)) continue;
    if (m.kind == Markup::Kind::kStart) {
      if (!sameSeen) c.nextSame = m.begin;
      sameSeen = true;
      if (knownOpen) break;
      if (!m.empty) ++depth;
    } else if (--depth == 0) {
      c.closed = true;
      c.contentEnd = m.begin;
      c.end = m.end;
      break;
    }
  }
  return c;
}

// What an element whose end tag never comes is taken to be.
enum class Unclosed {
  kAlone,   // its start tag alone (an HTML-style <br> or <link> in a feed)
  kRunsOn,  // everything up to the next start tag of its name, or the end of
            // the text (a document or an entry cut off)
};

Element ExtentOf(const Markup& start, const Closing& c, Unclosed unclosed) {
  Element e;
  e.start = start;
  e.contentBegin = start.end;
  if (c.closed) {
    e.contentEnd = c.contentEnd;
    e.end = c.end;
  } else if (unclosed == Unclosed::kRunsOn) {
    e.contentEnd = e.end = c.nextSame;
  } else {
    e.contentEnd = e.end = start.end;
  }
  return e;
}

// Which names of start tags a reading is about (nullptr: every name).
using NameFilter = std::function<bool(std::string_view)>;

// The open start tags of one element name (ASCII case ignored), latest last.
struct OpenTags {
  std::string_view name;
  std::vector<size_t> open;  // where each begins
};

// The open start tags by name, in an open-addressed table: one lookup per
// tag and no allocation per tag, only per name and per open tag.
class OpenTable {
 public:
  OpenTags& Of(std::string_view name) {
    if ((states_.size() + 1) * 2 > slots_.size()) Grow();
    size_t slot = Hash(name) & (slots_.size() - 1);
    while (slots_[slot] != kEmpty) {
      OpenTags& state = states_[slots_[slot]];
      if (SameText(state.name, name)) return state;
      slot = (slot + 1) & (slots_.size() - 1);
    }
    slots_[slot] = states_.size();
    states_.push_back(OpenTags{name, {}});
    return states_.back();
  }

  // Every start tag still open, in text order.
  std::vector<size_t> AllOpen() const {
    std::vector<size_t> all;
    for (const OpenTags& state : states_) all.insert(all.end(), state.open.begin(), state.open.end());
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;

  static uint64_t Hash(std::string_view name) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : name) h = (h ^ uint8_t(platform::LowCase(c))) * 1099511628211ull;
    return h;
  }

  void Grow() {
    slots_.assign(std::max<size_t>(16, slots_.size() * 2), kEmpty);
    for (size_t i = 0; i < states_.size(); ++i) {
      size_t slot = Hash(states_[i].name) & (slots_.size() - 1);
      while (slots_[slot] != kEmpty) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = i;
    }
  }

  std::vector<OpenTags> states_;  // a state never moves its index
  std::vector<size_t> slots_;     // indexes into states_, or kEmpty
};

// The start tags of s from `from` on (with names the filter takes) that no
// end tag closes, in text order. Whether a start tag is closed depends only
// on the text after it, so reading from `from` gives the same answer as
// reading the whole text. One pass; what it keeps is the open tags only.
std::vector<size_t> UnclosedStartTags(std::string_view s, size_t from, const NameFilter& wanted) {
  OpenTable names;
  for (Markup m = NextMarkup(s, from); m.kind != Markup::Kind::kText; m = NextMarkup(s, m.end)) {
    PollAbortRequest();
    if ((m.kind != Markup::Kind::kStart && m.kind != Markup::Kind::kEnd) || m.empty) continue;
    if (wanted && !wanted(m.name)) continue;
    std::vector<size_t>& open = names.Of(m.name).open;
    if (m.kind == Markup::Kind::kStart)
      open.push_back(m.begin);
    else if (!open.empty())
      open.pop_back();  // a stray end tag closes nothing
  }
  return names.AllOpen();
}

// Reads the elements of a text one after another, each from its start tag
// to where it ends, in text order. A start tag is read on to its end tag;
// the first one that stays open is read to the text's end, and from there
// on which start tags stay open is known (UnclosedStartTags), so that an
// open one is read only up to the next start tag of its name. So the text
// is read at most three times over, however many elements stay open, and
// only the nesting at hand and the open start tags are kept.
class ElementReader {
 public:
  // wanted: the names of the start tags that will be asked about.
  ElementReader(std::string_view s, NameFilter wanted) : s_(s), wanted_(std::move(wanted)) {}

  // The closing of start, a start tag of the text at or after the ones
  // asked about before; with kAlone, an open one is not read on.
  Closing Close(const Markup& start, Unclosed unclosed) {
    if (known_) {
      while (next_open_ < open_.size() && open_[next_open_] < start.begin) ++next_open_;
      const bool open = next_open_ < open_.size() && open_[next_open_] == start.begin;
      if (open && unclosed == Unclosed::kAlone) return Closing{};
      return ReadToClose(s_, start, open);
    }
    const Closing c = ReadToClose(s_, start, false);
    if (!c.closed) {
      open_ = UnclosedStartTags(s_, start.end, wanted_);
      known_ = true;
    }
    return c;
  }

 private:
  std::string_view s_;
  NameFilter wanted_;
  bool known_ = false;        // open_ holds the open start tags from here on
  std::vector<size_t> open_;  // (after the first start tag that stayed open)
  size_t next_open_ = 0;
};

// The first element of s (after a prolog, comments, text); an element cut
// off runs to the text's end.
std::optional<Element> FirstElement(std::string_view s) {
  Markup m = NextMarkup(s, 0);
  while (m.kind != Markup::Kind::kText && m.kind != Markup::Kind::kStart) m = NextMarkup(s, m.end);
  if (m.kind != Markup::Kind::kStart) return std::nullopt;
  return ExtentOf(m, ReadToClose(s, m, false), Unclosed::kRunsOn);
}

std::string_view PrefixOf(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string_view LocalOf(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::vector<std::string_view> SplitPatterns(std::string_view patterns) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < patterns.size()) {
    while (i < patterns.size() && IsBlank(patterns[i])) ++i;
    const size_t start = i;
    while (i < patterns.size() && !IsBlank(patterns[i])) ++i;
    if (i > start) out.push_back(patterns.substr(start, i - start));
  }
  return out;
}

// Whether qname matches one pattern, ownPrefix being the prefix of the
// element searched in.
bool Matches(std::string_view qname, std::string_view pattern, std::string_view ownPrefix) {
  if (pattern.starts_with("*:")) return SameText(LocalOf(qname), pattern.substr(2));
  if (pattern.find(':') != std::string_view::npos) return SameText(qname, pattern);
  if (!SameText(LocalOf(qname), pattern)) return false;
  const std::string_view prefix = PrefixOf(qname);
  return prefix.empty() || SameText(prefix, ownPrefix);
}

// Patterns with "name" taken as "*:name", for a search that has no element
// of its own to take a prefix from.
std::vector<std::string> AnyPrefix(std::string_view patterns) {
  std::vector<std::string> list;
  for (std::string_view p : SplitPatterns(patterns))
    list.push_back(p.find(':') == std::string_view::npos ? "*:" + std::string(p) : std::string(p));
  return list;
}

bool MatchesAny(std::string_view qname, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return Matches(qname, p, {}); });
}

// The n-th match of the first pattern that has one, among candidates
// offered in text order: one count and one match per pattern are kept.
class Picker {
 public:
  Picker(std::string_view patterns, std::string_view ownPrefix, size_t n)
      : patterns_(SplitPatterns(patterns)), own_prefix_(ownPrefix), n_(n), found_(patterns_.size()) {}

  void Offer(const Element& e) {
    for (size_t i = 0; i < patterns_.size(); ++i) {
      if (found_[i].seen > n_ || !Matches(e.start.name, patterns_[i], own_prefix_)) continue;
      if (found_[i].seen++ == n_) found_[i].match = e;
    }
  }
  const Element* Chosen() const {
    for (const Found& f : found_)
      if (f.match) return &*f.match;
    return nullptr;
  }

 private:
  struct Found {
    size_t seen = 0;
    std::optional<Element> match;
  };
  std::vector<std::string_view> patterns_;
  std::string_view own_prefix_;
  size_t n_;
  std::vector<Found> found_;
};

std::string WholeOf(std::string_view s, const Element* e) {
  return e ? std::string(s.substr(e->start.begin, e->end - e->start.begin)) : std::string();
}

// Tags whose start or end breaks a line where a browser shows them.
bool MakesBreak(std::string_view name) {
  static constexpr std::string_view kBreaking[] = {
      "address", "article", "aside", "blockquote", "br",    "dd", "div", "dl",     "dt", "figcaption", "figure",
      "footer",  "h1",      "h2",    "h3",         "h4",    "h5", "h6",  "header", "hr", "li",         "nav",
      "ol",      "p",       "pre",   "section",    "table", "td", "th",  "tr",     "ul"};
  for (std::string_view b : kBreaking)
    if (SameText(name, b)) return true;
  return false;
}

}  // namespace

std::string ElementName(std::string_view text) {
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '<') return {};  // text before any element
    const Markup m = ReadMarkup(text, i);
    if (m.kind == Markup::Kind::kStart) return std::string(m.name);
    if (m.kind == Markup::Kind::kText || m.kind == Markup::Kind::kEnd) return {};
    i = m.end;
  }
}

std::string Attribute(std::string_view text, std::string_view name, std::string_view patterns) {
  const std::vector<std::string> list = AnyPrefix(patterns);
  for (Markup m = NextMarkup(text, 0); m.kind != Markup::Kind::kText; m = NextMarkup(text, m.end)) {
    PollAbortRequest();
    if (m.kind != Markup::Kind::kStart) continue;
    if (!list.empty() && !MatchesAny(m.name, list)) continue;
    const auto value = platform::TagAttributeValue(m.attrs, name);
    std::string out;
    if (value) AppendDecoded(out, *value, Flavour::kXml);
    return out;
  }
  return {};
}

std::string Child(std::string_view text, std::string_view patterns, size_t n) {
  const std::optional<Element> first = FirstElement(text);
  if (!first) return {};
  Picker picker(patterns, PrefixOf(first->start.name), n);
  ElementReader reader(text, nullptr);  // a child of any name is passed over whole
  for (Markup m = NextMarkup(text, first->contentBegin);
       m.kind != Markup::Kind::kText && m.begin < first->contentEnd;) {
    PollAbortRequest();
    if (m.kind != Markup::Kind::kStart) {
      m = NextMarkup(text, m.end);
      continue;
    }
    const Element child = ExtentOf(m, reader.Close(m, Unclosed::kAlone), Unclosed::kAlone);
    picker.Offer(child);
    m = NextMarkup(text, child.end);  // the next child starts there or later
  }
  return WholeOf(text, picker.Chosen());
}

std::string Descendant(std::string_view text, std::string_view patterns, size_t n) {
  const std::optional<Element> first = FirstElement(text);
  if (!first) return {};
  // The start tag is chosen first; only its element is read to its end.
  Picker picker(patterns, PrefixOf(first->start.name), n);
  for (Markup m = NextMarkup(text, first->contentBegin); m.kind != Markup::Kind::kText && m.begin < first->contentEnd;
       m = NextMarkup(text, m.end)) {
    PollAbortRequest();
    if (m.kind != Markup::Kind::kStart) continue;
    Element tag;
    tag.start = m;
    picker.Offer(tag);
  }
  const Element* chosen = picker.Chosen();
  if (!chosen) return {};
  const Element e = ExtentOf(chosen->start, ReadToClose(text, chosen->start, false), Unclosed::kAlone);
  return WholeOf(text, &e);
}

void ForEachElement(std::string_view text, std::string_view patterns, const std::function<bool(std::string&&)>& add) {
  const std::vector<std::string> list = AnyPrefix(patterns);
  const NameFilter wanted = [&list](std::string_view name) { return MatchesAny(name, list); };
  ElementReader reader(text, wanted);
  for (Markup m = NextMarkup(text, 0); m.kind != Markup::Kind::kText;) {
    PollAbortRequest();
    if (m.kind != Markup::Kind::kStart || !wanted(m.name)) {
      m = NextMarkup(text, m.end);
      continue;
    }
    const Element e = ExtentOf(m, reader.Close(m, Unclosed::kRunsOn), Unclosed::kRunsOn);
    if (!add(std::string(text.substr(e.start.begin, e.end - e.start.begin)))) return;
    m = NextMarkup(text, e.end);  // elements inside a found one are not looked at
  }
}

std::string InnerXml(std::string_view text) {
  const std::optional<Element> first = FirstElement(text);
  return first ? std::string(text.substr(first->contentBegin, first->contentEnd - first->contentBegin)) : std::string();
}

std::string XmlText(std::string_view text) {
  std::string_view content = text;
  size_t lead = 0;
  while (lead < text.size() && IsBlank(text[lead])) ++lead;
  if (lead < text.size() && text[lead] == '<' && ReadMarkup(text, lead).kind == Markup::Kind::kStart) {
    const std::optional<Element> first = FirstElement(text.substr(lead));
    content = text.substr(lead + first->contentBegin, first->contentEnd - first->contentBegin);
  }
  std::string out;
  out.reserve(content.size());
  size_t i = 0;
  while (i < content.size()) {
    const size_t lt = content.find('<', i);
    AppendDecoded(out, content.substr(i, (lt == std::string_view::npos ? content.size() : lt) - i), Flavour::kXml);
    if (lt == std::string_view::npos) break;
    const Markup m = ReadMarkup(content, lt);
    switch (m.kind) {
      case Markup::Kind::kText: out += '<'; break;
      case Markup::Kind::kCData: {
        const size_t from = lt + 9;
        const size_t to = m.end >= from + 3 && content.substr(m.end - 3, 3) == "]]>" ? m.end - 3 : m.end;
        out.append(content, from, to - from);
        break;
      }
      case Markup::Kind::kStart:
      case Markup::Kind::kEnd: out.append(content, m.begin, m.end - m.begin); break;
      case Markup::Kind::kComment:
      case Markup::Kind::kOther: break;
    }
    i = m.end;
  }
  return out;
}

std::string HtmlText(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool blank = false;  // a blank is due before the next character
  auto text = [&](std::string_view piece, bool decode) {
    std::string decoded;
    if (decode) {
      AppendDecoded(decoded, piece, Flavour::kHtml);
      piece = decoded;
    }
    for (char c : piece) {
      if (IsBlank(c)) {
        blank = true;
        continue;
      }
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out += c;
    }
  };
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    text(html.substr(i, (lt == std::string_view::npos ? html.size() : lt) - i), true);
    if (lt == std::string_view::npos) break;
    const Markup m = ReadMarkup(html, lt);
    i = m.end;
    switch (m.kind) {
      case Markup::Kind::kText: text("<", false); break;
      case Markup::Kind::kCData: {
        const size_t from = lt + 9;
        const size_t to = m.end >= from + 3 && html.substr(m.end - 3, 3) == "]]>" ? m.end - 3 : m.end;
        text(html.substr(from, to - from), false);
        break;
      }
      case Markup::Kind::kStart:
        if (!m.empty && (SameText(m.name, "script") || SameText(m.name, "style"))) {
          // Its content is no text of the page: on after its end tag.
          const std::string close = "</" + std::string(m.name);
          const size_t at = platform::FindText(html, close, m.end);
          i = at == std::string_view::npos ? html.size() : PastClose(html, at, ">");
          break;
        }
        [[fallthrough]];
      case Markup::Kind::kEnd:
        if (MakesBreak(m.name)) blank = true;
        break;
      case Markup::Kind::kComment:
      case Markup::Kind::kOther: break;
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': {
        char32_t cp;
        const size_t n = platform::ReadProductCharacter(text, i, cp);
        if (n > 1) {
          out.append(text, i, n);  // the product's spelling of a character
          i += n - 1;
        } else {
          out += "&amp;";
        }
        break;
      }
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace ps5x::engine::markup

#include "engine/builtin_functions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "engine/base64.h"
#include "engine/date_reading.h"
#include "engine/expression.h"
#include "engine/machine_repository.h"
#include "engine/markup.h"
#include "engine/url_resolution.h"
#include "engine/work_limits.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/text_encoding.h"

namespace ps5x::engine {

using platform::IntToStr;
using platform::ToInteger;

namespace {

// One function call: the caller's numbers and the raw argument text.
struct TCall {
  TMachineRepository& repo;
  int32_t machineId;
  int32_t parentId;
  std::string_view argText;

  // Arguments come as SharedText: a function that keeps a long part of an
  // argument (SUBSTR(, SPLIT(, FIRSTOF(...) hands it on without a copy.
  SharedText Eval(std::string_view e) const { return repo.EvaluateShared(machineId, parentId, e); }
  // Argument k of the split argument text; a missing one is empty.
  static std::string_view Arg(const std::vector<std::string_view>& args, size_t k) {
    return k < args.size() ? args[k] : std::string_view();
  }
};

using Handler = SharedText (*)(const TCall&);

// ---- Text helpers -------------------------------------------------------

// CR LF pairs and then lone CRs become blanks.
std::string LineBreaksToBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every run of blanks (code 32) becomes one blank.
std::string FoldBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// Blanks (code 32 only) removed at both ends.
std::string TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Number of elements of array as HIGHEST( and MATCHVALUE( read it.
size_t ElementCountOf(const TCall& call, std::string_view array) {
  // Elements at or beyond kMaxElementIndex cannot exist in the store, so a
  // count read from an arbitrary expression is bounded by it.
  const int32_t count = ToInteger(call.Eval(std::string(array) + ".count"), 0);
  return size_t(std::clamp<int32_t>(count, 0, kMaxElementIndex));
}

std::string ElementName(std::string_view array, size_t i) {
  std::string name(array);
  name += '[';
  name += IntToStr(int64_t(i));
  name += ']';
  return name;
}

// ---- The functions, in table order ---------------------------------------

// An expression that yields itself makes EVAL( (and FILTER() recurse as deep
// as the evaluation bound allows, two ways at a time: such calls answer the
// abort request like the looping functions do.
SharedText FnEval(const TCall& c) {
  PollAbortRequest();
  return c.Eval(c.Eval(c.argText));
}

SharedText FnLength(const TCall& c) { return SharedText(IntToStr(int64_t(c.Eval(c.argText).size()))); }

SharedText FnUpperCase(const TCall& c) { return SharedText(platform::UpperCase(c.Eval(c.argText))); }

SharedText FnLowerCase(const TCall& c) { return SharedText(platform::LowerCase(c.Eval(c.argText))); }

SharedText FnSimilar(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const std::string a = platform::LowerCase(c.Eval(TCall::Arg(args, 0)));
  const std::string b = platform::LowerCase(c.Eval(TCall::Arg(args, 1)));
  return SharedText(IntToStr(Similarity(a, b)));
}

SharedText FnSubstr(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const SharedText s = c.Eval(TCall::Arg(args, 0));
  const int32_t from = ToInteger(c.Eval(TCall::Arg(args, 1)), 1);
  const std::string_view rawCount = TCall::Arg(args, 2);
  if (rawCount.empty()) return CopyFrom(s, from);
  return Copy(s, from, ToInteger(c.Eval(rawCount), 0));
}

SharedText FnSplit(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const SharedText s = c.Eval(TCall::Arg(args, 0));
  const SharedText sep = c.Eval(TCall::Arg(args, 1));
  const int32_t n = ToInteger(c.Eval(TCall::Arg(args, 2)), 0);
  if (n < 0 || sep.empty()) return {};
  // Cut pieces from the front while the separator occurs and at most n
  // pieces have been cut; only piece n is kept.
  const std::string_view text = s;
  size_t rest = 0;  // the rest is text from here on
  int64_t cut = 0;
  size_t lastAt = 0, lastSize = 0;
  while (cut <= n) {
    const size_t at = text.find(sep.View(), rest);
    if (at == std::string_view::npos) break;
    lastAt = rest;
    lastSize = at - rest;
    rest = at + sep.size();
    ++cut;
  }
  return cut == int64_t(n) + 1 ? s.Sub(lastAt, lastSize) : SharedText();
}

SharedText FnFor(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const std::string_view first = TCall::Arg(args, 0);
  const size_t eq = first.find('=');
  // Without "=" there is no loop variable; the call then does nothing.
  if (eq == std::string_view::npos) return {};
  const std::string_view var = first.substr(0, eq);
  const SharedText start = c.Eval(first.substr(eq + 1));
  c.repo.MoveIntoVariable(c.machineId, c.parentId, var, SharedText(start));
  const int64_t end = ToInteger(c.Eval(TCall::Arg(args, 1)), -1);
  const std::string_view body = TCall::Arg(args, 2);
  SharedText result;
  for (int64_t counter = ToInteger(start, -1); counter < end; ++counter) {
    PollAbortRequest();
    c.repo.SetVariable(c.machineId, c.parentId, var, IntToStr(counter));
    AppendValue(result, c.Eval(body));
  }
  return result;
}

// A CASE( condition: left, one- or two-character operator, right.
bool ConditionHolds(const TCall& c, std::string_view condition) {
  size_t at = 0;
  while (at < condition.size() && !IsComparisonChar(condition[at])) ++at;
  if (at == condition.size()) return false;
  const size_t opLength = (at + 1 < condition.size() && IsComparisonChar(condition[at + 1])) ? 2 : 1;
  const SharedText left = c.Eval(condition.substr(0, at));
  const SharedText right = c.Eval(condition.substr(at + opLength));
  return CompareValues(left, condition.substr(at, opLength), right) == "true";
}

SharedText FnCase(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  SharedText result;
  size_t k = 0;
  while (result.empty() && !TCall::Arg(args, k + 1).empty()) {
    if (ConditionHolds(c, TCall::Arg(args, k))) result = c.Eval(TCall::Arg(args, k + 1));
    k += 2;
  }
  // The argument after the last examined pair is the default.
  if (result.empty() && !TCall::Arg(args, k).empty()) result = c.Eval(TCall::Arg(args, k));
  return result;
}

SharedText FnHighest(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const std::string_view array = TCall::Arg(args, 0);
  const std::string_view field = TCall::Arg(args, 1);
  const size_t count = ElementCountOf(c, array);
  SharedText best;
  for (size_t i = 0; i < count; ++i) {
    PollAbortRequest();
    std::string name = ElementName(array, i);
    if (!field.empty()) {
      name += '.';
      name += field;
    }
    SharedText v = c.Eval(name);
    // string_view compares bytes as unsigned: byte order.
    if (v.View() > best.View()) best = std::move(v);
  }
  return best;
}

// MATCHVALUE( and MATCHCAPTION(: the element value whose score (against the
// value itself or against its caption) is highest and above 66.
SharedText BestMatch(const TCall& c, bool byCaption) {
  const auto args = SplitArguments(c.argText);
  const std::string text = platform::LowerCase(c.Eval(TCall::Arg(args, 0)));
  const std::string_view array = TCall::Arg(args, 1);
  const size_t count = ElementCountOf(c, array);
  SharedText best;
  int bestScore = kMatchScoreAbove;
  for (size_t i = 0; i < count; ++i) {
    PollAbortRequest();
    SharedText v = c.Eval(ElementName(array, i));
    const SharedText against = byCaption ? c.Eval(std::string(array) + "." + v.Str() + ".caption") : v;
    const int score = Similarity(text, platform::LowerCase(against));
    if (score > bestScore) {
      bestScore = score;
      best = std::move(v);
    }
  }
  return best;
}

SharedText FnMatchValue(const TCall& c) { return BestMatch(c, false); }
SharedText FnMatchCaption(const TCall& c) { return BestMatch(c, true); }

SharedText FnReplace(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  std::string_view rawFind = TCall::Arg(args, 1);
  const bool ignoreCase = !rawFind.empty() && rawFind.back() == '!';
  if (ignoreCase) rawFind.remove_suffix(1);
  const SharedText s = c.Eval(TCall::Arg(args, 0));
  const SharedText find = c.Eval(rawFind);
  const SharedText with = c.Eval(TCall::Arg(args, 2));
  return SharedText(ReplaceMatches(s, find, with, ignoreCase));
}

SharedText FnFirstOf(const TCall& c) {
  for (std::string_view arg : SplitArguments(c.argText)) {
    if (arg.empty()) break;
    SharedText v = c.Eval(arg);
    if (!v.empty()) return v;
  }
  return {};
}

// A name with a ".." component is refused as READ( refuses it: names may come
// from pages and queries and must not reach outside the program's folders.
SharedText FnFileDate(const TCall& c) {
  const std::string name = c.Eval(c.argText).Str();
  if (name.empty() || platform::HasParentStep(name)) return {};
  // Script names may use "\" as the folder separator.
  std::string path = c.repo.BasePath() + name;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::optional<int64_t> modified = platform::FileModifiedSeconds(path);
  if (!modified) return {};
  const std::optional<platform::LocalTime> t = platform::LocalTimeOf(*modified);
  if (!t) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", t->year % 100, t->month, t->day, t->hour, t->minute,
                t->second);
  return SharedText(std::string_view(buf));
}

SharedText FnRead(const TCall& c) {
  std::string path = c.repo.BasePath();
  path += c.Eval(c.argText).View();
  return SharedText(c.repo.LoadText(path));
}

SharedText FnFilter(const TCall& c) {
  PollAbortRequest();  // see EVAL(
  return SharedText(c.repo.ExpandVariables(c.machineId, c.parentId, c.Eval(c.argText)));
}

SharedText FnClean(const TCall& c) {
  const std::string stripped = StripTags(c.Eval(c.argText));
  std::string text;
  text.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    const char ch = stripped[i];
    if (ch == '\r' && i + 1 < stripped.size() && stripped[i + 1] == '\n') {
      ++i;  // a CR LF pair goes
      continue;
    }
    switch (ch) {
      case '\r':
      case '\t':
      case '|':
      case '!':
      case '/':
      case '\\':
      case '<':
      case '>':
      case '-':
      case '"':
      case ' ': text += ' '; break;
      case '\'': AppendValue(text, "\\'"); break;
      default: text += ch;
    }
  }
  text = FoldBlanks(text);
  // A letter after a character below "0" (blank, quote, ...) or at the start
  // is a capital; every other letter is small. Bytes compare unsigned.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!platform::IsLetter(text[i])) continue;
    const bool capital = i == 0 || uint8_t(text[i - 1]) < uint8_t('0');
    text[i] = capital ? platform::UpCase(text[i]) : platform::LowCase(text[i]);
  }
  return SharedText(TrimBlanks(text));
}

SharedText FnCleanSpaces(const TCall& c) {
  return SharedText(TrimBlanks(FoldBlanks(LineBreaksToBlanks(c.Eval(c.argText)))));
}

SharedText FnCleanTags(const TCall& c) { return SharedText(StripTags(LineBreaksToBlanks(c.Eval(c.argText)))); }

SharedText FnEscape(const TCall& c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const SharedText value = c.Eval(c.argText);
  const std::string_view text = value;
  auto kept = [](char ch) {
    return platform::IsLetter(ch) || platform::IsDigit(ch) || ch == '-' || ch == '.' || ch == '_';
  };
  // Up to three bytes for each: bounded before it is built.
  size_t size = text.size();
  for (char ch : text)
    if (!kept(ch) && ch != ' ') size += 2;
  CheckValueSize(size);
  std::string out;
  out.reserve(size);
  for (char ch : text) {
    if (kept(ch)) {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[uint8_t(ch) >> 4];
      out += kHex[uint8_t(ch) & 0x0F];
    }
  }
  return SharedText(std::move(out));
}

// "%" always takes the two characters after it with it (so "%2541" is "%41",
// never "A"); when they are not both hexadecimal digits, or the text ends
// first, the characters pass unchanged.
SharedText FnUnescape(const TCall& c) {
  const SharedText value = c.Eval(c.argText);
  const std::string_view text = value;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%' && i + 2 < text.size()) {
      const int hi = platform::HexDigitValue(text[i + 1]);
      const int lo = platform::HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
      } else {
        out.append(text.substr(i, 3));
      }
      i += 2;
    } else {
      out += ch;
    }
  }
  return SharedText(std::move(out));
}

// One generator for the process, seeded once on first use; the lock makes it
// safe for every machine thread.
SharedText FnRandom(const TCall& c) {
  const int32_t n = ToInteger(c.Eval(c.argText), 0);
  if (n == 0) return SharedText("0");
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  // A negative bound mirrors a positive one: the result lies from n + 1 to 0.
  const int64_t bound = n > 0 ? int64_t(n) : -int64_t(n);
  std::uniform_int_distribution<int64_t> pick(0, bound - 1);
  int64_t v;
  {
    std::lock_guard lock(mutex);
    v = pick(generator);
  }
  return SharedText(IntToStr(n > 0 ? v : -v));
}

SharedText FnOptionList(const TCall& c) {
  // The lines feed the pages' own JavaScript: addOption("id", "value", "caption");
  static constexpr std::string_view q = "\"";
  static constexpr std::string_view s = "\", \"";
  static constexpr std::string_view e = "\");";
  const std::string lists = c.Eval(c.argText).Str();
  const size_t bar = lists.find('|');
  const std::string list = lists.substr(0, bar);
  const std::string sub = bar == std::string::npos ? std::string() : lists.substr(bar + 1);
  const std::string id = sub.empty() ? list : list + "|" + sub;
  static constexpr std::string_view call = "addOption(";
  auto line = [&](std::string& out, std::string_view value, std::string_view caption) {
    CheckValueSize(out.size() + call.size() + q.size() + id.size() + s.size() + value.size() + s.size() +
                   caption.size() + e.size() + platform::kCRLF.size());
    out += call;
    out += q;
    out += id;
    out += s;
    out += value;
    out += s;
    out += caption;
    out += e;
    out += platform::kCRLF;
  };
  std::string out;
  const int32_t count = c.repo.ElementCount(c.machineId, c.parentId, list);
  const int32_t subCount = sub.empty() ? 0 : c.repo.ElementCount(c.machineId, c.parentId, sub);
  for (int32_t i = 0; i < count; ++i) {
    PollAbortRequest();
    const std::string v = c.Eval(ElementName(list, size_t(i))).Str();
    const std::string caption = c.Eval(list + "." + v + ".caption").Str();
    if (sub.empty()) {
      line(out, v, caption);
      continue;
    }
    if (v.empty()) continue;
    for (int32_t j = 0; j < subCount; ++j) {
      PollAbortRequest();
      const std::string w = c.Eval(ElementName(sub, size_t(j))).Str();
      if (!w.starts_with(v)) continue;
      const std::string subCaption = c.Eval(sub + "." + w + ".caption").Str();
      line(out, w, caption + ", " + subCaption);
    }
  }
  return SharedText(std::move(out));
}

// ---- Web texts: feeds, pages, links, dates, encodings ------------------------
//
// The adapters read feeds and pages with these rather than with loops of
// cuts: each is one pass over its text (see markup.h and the headers named
// below for what exactly they read).

// A result checked against the value bound before it is handed on.
std::string Bounded(std::string value) {
  CheckValueSize(value.size());
  return value;
}

// n of XMLCHILD( and XMLFIND(: from 0; missing or not a number is 0.
size_t MatchIndex(const TCall& c, std::string_view raw) {
  const int32_t n = raw.empty() ? 0 : ToInteger(c.Eval(raw), -1);
  return n < 0 ? SIZE_MAX : size_t(n);
}

SharedText FnXmlName(const TCall& c) { return SharedText(markup::ElementName(c.Eval(c.argText))); }

SharedText FnXmlAttr(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const SharedText xml = c.Eval(TCall::Arg(args, 0));
  const SharedText name = c.Eval(TCall::Arg(args, 1));
  return SharedText(markup::Attribute(xml, name, c.Eval(TCall::Arg(args, 2))));
}

// XMLCHILD(xml|patterns|n) and XMLFIND(: the n-th match that pick finds.
SharedText NthMatch(const TCall& c, std::string (*pick)(std::string_view, std::string_view, size_t)) {
  const auto args = SplitArguments(c.argText);
  const SharedText xml = c.Eval(TCall::Arg(args, 0));
  const SharedText patterns = c.Eval(TCall::Arg(args, 1));
  const size_t n = MatchIndex(c, TCall::Arg(args, 2));
  return SharedText(n == SIZE_MAX ? std::string() : pick(xml, patterns, n));
}

SharedText FnXmlChild(const TCall& c) { return NthMatch(c, markup::Child); }

SharedText FnXmlFind(const TCall& c) { return NthMatch(c, markup::Descendant); }

// XMLITEMS(xml|patterns|array): every matching element becomes an element
// of array (a raw name, emptied first), the first kMaxMarkupItems of them;
// the result is their number.
SharedText FnXmlItems(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const SharedText xml = c.Eval(TCall::Arg(args, 0));
  const SharedText patterns = c.Eval(TCall::Arg(args, 1));
  const std::string array(TCall::Arg(args, 2));
  if (array.empty()) return SharedText("0");
  c.repo.DeleteVariable(c.machineId, c.parentId, array);
  int32_t count = 0;
  markup::ForEachElement(xml, patterns, [&](std::string&& element) {
    c.repo.MoveIntoVariable(c.machineId, c.parentId, ElementName(array, size_t(count)), std::move(element));
    return ++count < std::min(kMaxElementIndex, kMaxMarkupItems);
  });
  return SharedText(IntToStr(count));
}

SharedText FnXmlInner(const TCall& c) { return SharedText(markup::InnerXml(c.Eval(c.argText))); }

SharedText FnXmlText(const TCall& c) { return SharedText(Bounded(markup::XmlText(c.Eval(c.argText)))); }

SharedText FnHtmlText(const TCall& c) { return SharedText(Bounded(markup::HtmlText(c.Eval(c.argText)))); }

SharedText FnHtmlEscape(const TCall& c) { return SharedText(Bounded(markup::HtmlEscape(c.Eval(c.argText)))); }

SharedText FnBase64(const TCall& c) { return SharedText(Base64Decode(c.Eval(c.argText))); }

SharedText FnUrlJoin(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  return SharedText(Bounded(ResolveUrl(c.Eval(TCall::Arg(args, 0)), c.Eval(TCall::Arg(args, 1)))));
}

SharedText FnIsoDate(const TCall& c) { return SharedText(ReadDate(c.Eval(c.argText))); }

// FROMCHARSET(bytes|charset): bytes in that encoding as product text; with
// no charset, or one nobody knows, the encoding is found as for a body
// without a Content-Type (a byte order mark, a declaration, UTF-8 when valid,
// else Windows-1252).
SharedText FnFromCharset(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const SharedText bytes = c.Eval(TCall::Arg(args, 0));
  const auto encoding = platform::TextEncoding::ForLabel(c.Eval(TCall::Arg(args, 1)));
  return SharedText(Bounded((encoding ? *encoding : platform::DetectBodyEncoding("", bytes)).Decode(bytes)));
}

// TOCHARSET(text|charsets): product text in the first encoding of the list
// that is known (Windows-1252, the product's own, when none is).
SharedText FnToCharset(const TCall& c) {
  const auto args = SplitArguments(c.argText);
  const SharedText text = c.Eval(TCall::Arg(args, 0));
  const auto encoding = platform::TextEncoding::ForLabelList(c.Eval(TCall::Arg(args, 1)));
  return SharedText(Bounded((encoding ? *encoding : platform::TextEncoding::Windows1252()).Encode(text)));
}

struct TFunction {
  std::string_view name;  // upper case, with its "("
  Handler handler;
};

// Order matters: the first name the expression begins with is called.
constexpr auto kFunctions = std::to_array<TFunction>({
    {kComputedNamePrefix, FnEval},
    {"LENGTH(", FnLength},
    {"UPPERCASE(", FnUpperCase},
    {"LOWERCASE(", FnLowerCase},
    {"SIMILAR(", FnSimilar},
    {"SUBSTR(", FnSubstr},
    {"SPLIT(", FnSplit},
    {"FOR(", FnFor},
    {"CASE(", FnCase},
    {"HIGHEST(", FnHighest},
    {"MATCHVALUE(", FnMatchValue},
    {"MATCHCAPTION(", FnMatchCaption},
    {"REPLACE(", FnReplace},
    {"FIRSTOF(", FnFirstOf},
    {"FILEDATE(", FnFileDate},
    {"READ(", FnRead},
    {"FILTER(", FnFilter},
    {"CLEAN(", FnClean},
    {"CLEANSPACES(", FnCleanSpaces},
    {"CLEANTAGS(", FnCleanTags},
    {"ESCAPE(", FnEscape},
    {"UNESCAPE(", FnUnescape},
    {"RANDOM(", FnRandom},
    {"OPTIONLIST(", FnOptionList},
    // Web texts.
    {"XMLNAME(", FnXmlName},
    {"XMLATTR(", FnXmlAttr},
    {"XMLCHILD(", FnXmlChild},
    {"XMLFIND(", FnXmlFind},
    {"XMLITEMS(", FnXmlItems},
    {"XMLINNER(", FnXmlInner},
    {"XMLTEXT(", FnXmlText},
    {"HTMLTEXT(", FnHtmlText},
    {"HTMLESCAPE(", FnHtmlEscape},
    {"BASE64(", FnBase64},
    {"URLJOIN(", FnUrlJoin},
    {"ISODATE(", FnIsoDate},
    {"FROMCHARSET(", FnFromCharset},
    {"TOCHARSET(", FnToCharset},
});

}  // namespace

std::vector<std::string_view> SplitArguments(std::string_view argText) {
  std::vector<std::string_view> pieces;
  int64_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < argText.size(); ++i) {
    const char ch = argText[i];
    if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      --depth;
    } else if (ch == '|' && depth <= 0) {
      pieces.push_back(argText.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(argText.substr(start));
  return pieces;
}

int Similarity(std::string_view a, std::string_view b) {
  constexpr size_t kMaxLength = kMaxSimilarityLength;
  if (a.empty() || b.empty() || a.size() > kMaxLength || b.size() > kMaxLength) return 0;
  struct Range {
    size_t a0, a1, b0, b1;  // half-open ranges of a and b
  };
  // Work area of this call: pending pairs of parts and two rows of the
  // common-prefix table.
  std::vector<Range> pending{{0, a.size(), 0, b.size()}};
  std::array<std::array<uint16_t, kMaxLength + 2>, 2> rows{};
  size_t matched = 0;
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    if (r.a0 >= r.a1 || r.b0 >= r.b1) continue;
    // Longest common substring of a[a0,a1) and b[b0,b1): among equally long
    // ones the first start in a, then the first start in b. The table holds
    // the length of the common prefix of a[i..] and b[j..] within the ranges,
    // filled from the back one row of a at a time.
    size_t bestLength = 0, bestA = 0, bestB = 0;
    std::fill(rows[0].begin(), rows[0].end(), 0);
    std::fill(rows[1].begin(), rows[1].end(), 0);
    for (size_t i = r.a1; i-- > r.a0;) {
      auto& row = rows[i & 1];
      const auto& next = rows[(i + 1) & 1];
      row[r.b1 - r.b0] = 0;
      for (size_t j = r.b1; j-- > r.b0;) {
        const size_t col = j - r.b0;
        const uint16_t length = a[i] == b[j] ? uint16_t(next[col + 1] + 1) : uint16_t(0);
        row[col] = length;
        // Rows run backwards, so an equal length at an earlier (or same)
        // start replaces the one found so far.
        if (length > 0 && (length > bestLength || (length == bestLength && (i < bestA || (i == bestA && j < bestB))))) {
          bestLength = length;
          bestA = i;
          bestB = j;
        }
      }
    }
    if (bestLength == 0) continue;
    matched += bestLength;
    pending.push_back({r.a0, bestA, r.b0, bestB});
    pending.push_back({bestA + bestLength, r.a1, bestB + bestLength, r.b1});
  }
  const size_t total = a.size() + b.size();
  return int((2 * matched * 1000 / total + 5) / 10);
}

std::string ReplaceMatches(std::string_view text, std::string_view find, std::string_view with, bool ignoreCase) {
  if (find.empty()) return std::string(text);
  auto matchesAt = [&](size_t at) {
    for (size_t k = 0; k < find.size(); ++k) {
      const char f = find[k];
      const char t = text[at + k];
      if (f == '?' || f == t) continue;
      if (ignoreCase && platform::LowCase(f) == platform::LowCase(t)) continue;
      return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= find.size() && matchesAt(i)) {
      AppendValue(out, with);
      i += find.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string StripTags(std::string_view text) {
  // Each replaced span leaves no "<" or ">" before it, so the search for the
  // next pair starts where the last one ended: one pass over the text.
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t open = text.find('<', from);
    const size_t close = text.find('>', from);
    if (open == std::string_view::npos || close == std::string_view::npos || open > close) break;
    out.append(text, from, open - from);
    out += ' ';
    from = close + 1;
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

SharedText CallBuiltinFunction(TMachineRepository& repo, int32_t machineId, int32_t parentId,
                               std::string_view expression) {
  for (const TFunction& fn : kFunctions) {
    if (!platform::StartsWithText(expression, fn.name)) continue;
    // From after the name's "(" up to, not including, the last character.
    std::string_view argText;
    if (expression.size() > fn.name.size())
      argText = expression.substr(fn.name.size(), expression.size() - 1 - fn.name.size());
    return fn.handler(TCall{repo, machineId, parentId, argText});
  }
  return {};
}

}  // namespace ps5x::engine

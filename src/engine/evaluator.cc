// The expression evaluator of TMachineRepository.
//
// An expression is one token of a statement. It is, in this order of tests:
// a non-negative integer (returned as written), an operator chain applied
// strictly left to right, a built-in function call (parentheses and no
// top-level operator), or a simple term: quoted literal, "#" character code,
// name.Count, name.ADD, a NOW. clock field, or a variable.
#include <algorithm>

#include "engine/builtin_functions.h"
#include "engine/expression.h"
#include "engine/machine_repository.h"
#include "engine/work_limits.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::IntToStr;
using platform::ToInteger;

namespace {

// False when ToInteger cannot accept the text: it begins with none of the
// characters a number may begin with. Most names and literals are turned
// away here at the cost of one comparison chain.
bool MayBeNumber(std::string_view e) {
  const char c = e.empty() ? '\0' : e[0];
  return platform::IsDigit(c) || c == ' ' || c == '$' || c == 'x' || c == 'X' || c == '+' || c == '-';
}

// Counts nested Evaluate calls on this thread (see kMaxEvaluationDepth).
thread_local int t_evaluation_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_evaluation_depth; }
  ~DepthGuard() { --t_evaluation_depth; }
  bool TooDeep() const { return t_evaluation_depth > kMaxEvaluationDepth; }
};

// 1-based position of o in r (0 when o is empty or absent), optionally
// ignoring the case of ASCII letters.
size_t FindOperand(std::string_view r, std::string_view o, bool ignoreCase) {
  if (o.empty()) return 0;
  size_t p = ignoreCase ? platform::FindText(r, o) : r.find(o);
  return p == std::string_view::npos ? 0 : p + 1;
}

// The cuts keep a part of r, which shares r's buffer when it is long: cutting
// a page down costs what is kept, not the page.
SharedText ApplyOperator(std::string_view op, SharedText r, std::string_view o) {
  std::string_view base = op;
  bool ignoreCase = false;
  if (op.size() == 4 && op[3] == '!') {
    base = op.substr(0, 3);
    ignoreCase = true;
  }
  if (op == "+") {
    AppendValue(r, o);
    return r;
  }
  if (base != ">>>" && base != ">><" && base != "><<" && base != "><>") return r;  // no effect
  const int64_t p = int64_t(FindOperand(r, o, ignoreCase));
  const int64_t len = int64_t(o.size());
  if (base == ">>>") return CopyFrom(r, p + len);
  if (base == ">><") return Copy(r, 1, p + len);
  if (base == "><<") return Copy(r, 1, p - 1);
  return CopyFrom(r, p);  // "><>"
}

std::string ClockField(std::string_view field) {
  // TZ: offset of local standard time from UTC in whole hours.
  if (field == "TZ") return IntToStr(platform::StandardOffsetHours());
  const platform::LocalTime now = platform::LocalTimeNow();
  if (field == "YYYY") return IntToStr(now.year);
  if (field == "MM") return IntToStr(now.month);
  if (field == "DD") return IntToStr(now.day);
  if (field == "HH") return IntToStr(now.hour);
  if (field == "NN") return IntToStr(now.minute);
  if (field == "SS") return IntToStr(now.second);
  return {};
}

// Does the expression end with suffix (letter case aside), found there
// first, and is it longer than the suffix?
bool EndsWithFirstOccurrence(std::string_view e, std::string_view suffix) {
  // Most names do not end with it at all: told by their last characters.
  if (e.size() <= suffix.size() || !platform::SameText(e.substr(e.size() - suffix.size()), suffix)) return false;
  const size_t at = platform::FindText(e, suffix);
  return at != std::string_view::npos && at + suffix.size() == e.size();
}

// Three-way byte-order comparison of the lower-cased texts (A-Z only), as
// std::string::compare of lower-cased copies would answer it.
int CompareTextLowered(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = uint8_t(platform::LowCase(a[i])), y = uint8_t(platform::LowCase(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

bool IsPlainVariable(std::string_view t) {
  if (t.empty() || (MayBeNumber(t) && ToInteger(t, -1) >= 0) || t[0] == '#') return false;
  for (char c : t)
    if (c == '"' || c == '(' || c == ')' || IsOperatorChar(c)) return false;
  return platform::FindText(t, ".COUNT") == std::string_view::npos &&
         platform::FindText(t, ".ADD") == std::string_view::npos && !platform::StartsWithText(t, "NOW.");
}

std::string TMachineRepository::Evaluate(int32_t machineId, int32_t parentId, std::string_view e) {
  return std::move(EvaluateShared(machineId, parentId, e)).Take();
}

SharedText TMachineRepository::EvaluateShared(int32_t machineId, int32_t parentId, std::string_view e) {
  DepthGuard depth;
  if (depth.TooDeep() || e.empty()) return {};
  ChargeWork();
  if (MayBeNumber(e) && ToInteger(e, -1) >= 0) return SharedText(e);

  bool quoted = false, hasParen = false, hasOperator = false;
  int level = 0;
  for (char c : e) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == '(') {
      ++level;
      hasParen = true;
    } else if (c == ')') {
      --level;
    }
    if (level == 0 && IsOperatorChar(c)) {
      hasOperator = true;
      break;
    }
  }
  if (hasOperator) return EvaluateOperators(machineId, parentId, e);
  if (hasParen) return CallBuiltinFunction(*this, machineId, parentId, e);
  return EvaluateSimpleTerm(machineId, parentId, e);
}

// Operands and operators split at depth 0 outside quotes; an operator is the
// longest run of operator characters. No precedence, no grouping.
SharedText TMachineRepository::EvaluateOperators(int32_t machineId, int32_t parentId, std::string_view e) {
  SharedText result;
  std::string_view pendingOp;
  bool first = true;
  bool quoted = false;
  int level = 0;
  size_t start = 0;
  size_t i = 0;
  auto takeOperand = [&](std::string_view operand) {
    SharedText v = EvaluateShared(machineId, parentId, operand);
    if (first) {
      result = std::move(v);
      first = false;
    } else {
      result = ApplyOperator(pendingOp, std::move(result), v);
    }
  };
  while (i < e.size()) {
    const char c = e[i];
    if (c == '"') quoted = !quoted;
    if (!quoted) {
      if (c == '(') ++level;
      if (c == ')') --level;
      if (level == 0 && IsOperatorChar(c)) {
        takeOperand(e.substr(start, i - start));
        size_t j = i;
        while (j < e.size() && IsOperatorChar(e[j])) ++j;
        pendingOp = e.substr(i, j - i);
        start = i = j;
        continue;
      }
    }
    ++i;
  }
  takeOperand(e.substr(start));
  return result;
}

SharedText TMachineRepository::EvaluateSimpleTerm(int32_t machineId, int32_t parentId, std::string_view e) {
  // Quoted literal: doubled quotes stand for one; a "$" right after a quote
  // is dropped.
  if (e.front() == '"' && e.back() == '"') {
    std::string_view inner = e.size() >= 2 ? e.substr(1, e.size() - 2) : std::string_view();
    if (inner.find('"') == std::string_view::npos) return SharedText(inner);
    // In one pass: each pair of quotes, or a lone quote, is one quote, and a
    // "$" right after such a quote is dropped.
    std::string text;
    text.reserve(inner.size());
    for (size_t i = 0; i < inner.size();) {
      if (inner[i] != '"') {
        text += inner[i++];
        continue;
      }
      i += (i + 1 < inner.size() && inner[i + 1] == '"') ? 2 : 1;
      text += '"';
      if (i < inner.size() && inner[i] == '$') ++i;
    }
    return SharedText(std::move(text));
  }
  if (e.front() == '#') return SharedText(std::string(1, char(uint8_t(ToInteger(e.substr(1), 0) & 0xFF))));

  constexpr std::string_view kCount = ".COUNT", kAdd = ".ADD", kNow = "NOW.";
  if (EndsWithFirstOccurrence(e, kCount))
    return SharedText(IntToStr(ElementCount(machineId, parentId, e.substr(0, e.size() - kCount.size()))));
  if (EndsWithFirstOccurrence(e, kAdd))
    return SharedText(IntToStr(AppendElement(machineId, parentId, e.substr(0, e.size() - kAdd.size()))));
  if (platform::StartsWithText(e, kNow)) return SharedText(ClockField(platform::UpperCase(e.substr(kNow.size()))));
  return GetVariableShared(machineId, parentId, e);
}

std::string TMachineRepository::ExpandVariables(int32_t machineId, int32_t parentId, std::string_view text) {
  std::string work(text);
  work += ' ';
  std::string out;
  size_t w = 0;  // work is work.substr(w): dropping text only moves w
  for (;;) {
    const size_t dollar = work.find('$', w);
    if (dollar == std::string::npos) break;
    out.append(work, w, dollar - w);
    w = dollar + 1;
    const size_t nextDollar = work.find('$', w);
    const size_t blank = work.find(' ', w);
    if (nextDollar != std::string::npos && blank != std::string::npos && nextDollar < blank) {
      out += EvaluateShared(machineId, parentId, std::string_view(work).substr(w, nextDollar - w)).View();
      w = nextDollar + 1;
    } else {
      out += '$';  // a lone "$" stays
    }
  }
  out.append(work, w, std::string::npos);
  out.pop_back();  // the blank added above
  return out;
}

// Works on the texts in place: a condition on a long page (a WHILE over what
// is left of it) costs what the test reads, not a lower-cased copy of both.
std::string CompareValues(std::string_view left, std::string_view opIn, std::string_view right) {
  const int32_t nl = ToInteger(left, -1);
  const int32_t nr = ToInteger(right, -1);
  std::string_view op = opIn;
  // With an operator, both texts are compared as lower-cased (A-Z only);
  // without one nothing below matches.
  if (!op.empty() && op.back() == '!') op.remove_suffix(1);
  auto answer = [](bool b) { return b ? std::string("true") : std::string(); };
  auto ordered = [&](auto intTest, auto textTest) {
    if (nl >= 0 && nr >= 0) return answer(intTest(nl, nr));
    if (nl == -1 || nr == -1) return answer(textTest(CompareTextLowered(left, right)));
    return std::string();  // a negative number other than -1 takes part in no ordering
  };
  auto occurs = [&] { return platform::FindText(right, left) != std::string_view::npos; };
  if (op == "=" || op == "==") return answer(platform::SameText(left, right));
  if (op == "!=" || op == "<>") return answer(!platform::SameText(left, right));
  if (op == "<") return ordered([](int a, int b) { return a < b; }, [](int c) { return c < 0; });
  if (op == ">") return ordered([](int a, int b) { return a > b; }, [](int c) { return c > 0; });
  if (op == "<=") return ordered([](int a, int b) { return a <= b; }, [](int c) { return c <= 0; });
  if (op == ">=") return ordered([](int a, int b) { return a >= b; }, [](int c) { return c >= 0; });
  if (platform::SameText(op, "IN") || op == "~") return answer(occurs());
  if (platform::SameText(op, "!IN") || op == "!~") return answer(!occurs());
  return {};
}

}  // namespace ps5x::engine

#include "engine/assignment.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/expression.h"
#include "engine/machine_repository.h"
#include "engine/work_limits.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::ToInteger;

namespace {

// The whole text as an integer, or nothing when it is not one.
std::optional<int32_t> ReadInteger(std::string_view text) {
  const int32_t a = ToInteger(text, 0);
  if (a != ToInteger(text, 1)) return std::nullopt;
  return a;
}

// True when some proper prefix of v is also a suffix of it (so two
// occurrences of v can overlap, as aa does in aaa). Letter case is ignored
// when asked, as the search then ignores it.
bool CanOverlapItself(std::string_view v, bool ignoreCase) {
  auto at = [&](size_t i) { return ignoreCase ? platform::UpCase(v[i]) : v[i]; };
  // The longest border of every prefix (the prefix function of string
  // matching): linear in the length of v.
  std::vector<size_t> border(v.size(), 0);
  for (size_t i = 1; i < v.size(); ++i) {
    size_t k = border[i - 1];
    while (k > 0 && at(i) != at(k)) k = border[k - 1];
    if (at(i) == at(k)) ++k;
    border[i] = k;
  }
  return !v.empty() && border.back() > 0;
}

// 1-based position of the last occurrence of v in s, occurrences counted
// without overlap from the left (aa in aaa is at 1); 0 when absent or empty.
// When v cannot overlap itself, every occurrence counts, so the last one is
// simply the rightmost: it is looked for from the end, at the cost of the
// distance from there (a backward cut on a long text reads what it keeps).
int64_t LastPosition(std::string_view v, std::string_view s, bool ignoreCase) {
  if (v.empty() || v.size() > s.size()) return 0;
  if (!CanOverlapItself(v, ignoreCase)) {
    if (!ignoreCase) {
      const size_t at = s.rfind(v);
      return at == std::string_view::npos ? 0 : int64_t(at) + 1;
    }
    for (size_t at = s.size() - v.size() + 1; at-- > 0;)
      if (platform::SameText(s.substr(at, v.size()), v)) return int64_t(at) + 1;
    return 0;
  }
  int64_t last = 0;
  size_t from = 0;
  for (;;) {
    const size_t at = ignoreCase ? platform::FindText(s, v, from) : s.find(v, from);
    if (at == std::string_view::npos) return last;
    last = int64_t(at) + 1;
    from = at + v.size();
  }
}

// 1-based position of the first occurrence of v in s; 0 when absent or empty.
int64_t FirstPosition(std::string_view v, std::string_view s, bool ignoreCase) {
  if (!ignoreCase) return int64_t(platform::Pos(v, s));
  const size_t at = platform::FindText(s, v);
  return at == std::string_view::npos ? 0 : int64_t(at) + 1;
}

// The working state of one statement.
class TAssignment {
 public:
  TAssignment(TMachineRepository& repo, int32_t machineId, int32_t parentId, const std::vector<std::string>& tokens)
      : repo_(repo), machine_id_(machineId), parent_id_(parentId), tokens_(tokens) {}

  // Runs the steps; the value to store is Result().
  bool Run() {
    if (tokens_.size() < 3) return false;
    acc_ = Value(tokens_[2]);
    if (tokens_.size() == 3) return true;
    size_t i = 3;
    while (i < tokens_.size() - 1) {
      const std::string& op = tokens_[i];
      bool ok = true;
      if (!op.empty()) {
        switch (op[0]) {
          case '*':
          case '+':
          case '-':
          case '/': ok = Arithmetic(op[0], i); break;
          case '>': ok = ForwardCut(op, i); break;
          case '<': ok = BackwardCut(op, i); break;
          default: break;  // no operator: passed over with its operand
        }
      }
      if (!ok) return false;
      // Next operator, passing over the alternatives of a cut. Stepping past
      // the end mark means the tokens ended inside a step.
      i += 2;
      for (;;) {
        if (i >= tokens_.size()) return false;
        if (tokens_[i] != ",") break;
        i += 2;
      }
    }
    return true;
  }

  SharedText TakeResult() { return std::move(acc_); }

 private:
  SharedText Value(std::string_view token) { return repo_.EvaluateShared(machine_id_, parent_id_, token); }

  // Calls visit with the value of each operand of the operator at token i:
  // token i + 1, then token i + 3 while token i + 2 is ",", and so on.
  template <typename Visit>
  bool ForEachOperand(size_t i, Visit visit) {
    size_t k = i + 1;
    for (;;) {
      if (k >= tokens_.size()) return false;
      visit(Value(tokens_[k]).View());
      if (k + 1 >= tokens_.size()) return false;
      if (tokens_[k + 1] != ",") return true;
      k += 2;
    }
  }

  bool Arithmetic(char op, size_t i) {
    if (i + 1 >= tokens_.size()) return false;
    const std::string& operand = tokens_[i + 1];
    const int32_t a = ToInteger(acc_, -1);
    const int32_t b = ToInteger(Value(operand), -1);
    // The operand is evaluated once more for the operation itself (it may
    // have side effects, such as list.ADD).
    if (a < 0 || b < 0) {
      // Negative numbers and other texts: "+" appends, the rest do nothing.
      if (op == '+') AppendValue(acc_, Value(operand));
      return true;
    }
    const std::optional<int32_t> n = ReadInteger(Value(operand));
    if (!n) return false;
    int64_t r = 0;
    switch (op) {
      case '*': r = int64_t(*n) * a; break;
      case '+': r = int64_t(*n) + a; break;
      case '-': r = int64_t(a) - *n; break;
      default:
        if (*n == 0) return false;
        r = int64_t(a) / *n;  // truncates toward zero
    }
    // 32-bit wrap-around, done on the unsigned bits.
    acc_ = SharedText(platform::IntToStr(int32_t(uint32_t(uint64_t(r)))));
    return true;
  }

  // A trailing "!" makes the searches ignore the case of A-Z. They run on the
  // texts as they are: finding the same places as searching upper-cased
  // copies would, without copying what is left of a long page at every cut.
  // (Upper-casing an operand never changes whether it reads as a number.)
  bool ForwardCut(const std::string& op, size_t i) {
    const bool ignoreCase = op.back() == '!';
    const char end = op.size() >= 2 ? op[1] : '\0';
    // S: acc from the running position on.
    const std::string_view whole = acc_.View();
    const std::string_view s = whole.substr(std::min(size_t(std::max<int64_t>(p_ - 1, 0)), whole.size()));
    int64_t best = int64_t(s.size());
    const bool complete = ForEachOperand(i, [&](std::string_view v) {
      const int32_t n = ToInteger(v, -1);
      if (n >= 0) {
        best = std::min<int64_t>(best, n);
        return;
      }
      const int64_t p = FirstPosition(v, s, ignoreCase);
      const int64_t length = int64_t(v.size());
      if (end == '<' && p > 0 && p < best) best = p;
      if (end == '>' && p > 0 && p + length < best) best = p + length;
    });
    if (!complete) return false;
    // Positions found in s count from p_ itself, one short of the text they
    // continue; the chain mark corrects that once in the next cutting step.
    p_ += best;
    if (op.size() <= 2) {
      chained_ = true;
      return true;
    }
    if (op[2] == '<') {
      acc_ = Copy(acc_, 1, chained_ ? p_ - 2 : p_ - 1);
    } else if (op[2] == '>') {
      acc_ = CopyFrom(acc_, chained_ ? p_ - 1 : p_);
      p_ = 0;
    }
    chained_ = false;
    return true;
  }

  bool BackwardCut(const std::string& op, size_t i) {
    const bool ignoreCase = op.back() == '!';
    const char end = op.size() >= 2 ? op[1] : '\0';
    // S: the first P - 1 characters of acc, or all of it.
    std::string_view s = acc_.View();
    if (p_ > 0 && int64_t(acc_.size()) > p_) s = s.substr(0, size_t(p_ - 1));
    if (p_ == 0) p_ = int64_t(s.size());
    int64_t best = 0;
    const bool complete = ForEachOperand(i, [&](std::string_view v) {
      const int32_t n = ToInteger(v, -1);
      if (n >= 0) {
        if (p_ - n > best) best = p_ - n + 1;
        return;
      }
      const int64_t q = LastPosition(v, s, ignoreCase);
      const int64_t length = int64_t(v.size());
      if (end == '<' && q > 0 && q > best) best = q;
      if (end == '>' && q > 0 && q + length > best) best = q + length;
    });
    if (!complete) return false;
    p_ = best;  // the backward cut sets the position
    if (op.size() <= 2) {
      chained_ = true;
      return true;
    }
    if (op[2] == '<') {
      acc_ = Copy(acc_, 1, chained_ ? p_ - 1 : p_);
    } else if (op[2] == '>') {
      acc_ = CopyFrom(acc_, p_);
      p_ = 0;
    }
    chained_ = false;
    return true;
  }

  TMachineRepository& repo_;
  const int32_t machine_id_;
  const int32_t parent_id_;
  const std::vector<std::string>& tokens_;
  SharedText acc_;        // the accumulator (a long one shares the buffer it was cut from)
  int64_t p_ = 0;         // running position in acc_ (0: none)
  bool chained_ = false;  // the chain mark: the last cut only moved p_
};

// target := target + operand, the way pages and counters are built up, done
// in place: the same result as the general path, without copying the
// target's value out and back (which made building a long text quadratic).
// Only taken when evaluating the operand cannot have side effects, so that
// evaluating it once instead of twice changes nothing.
bool TryAddInPlace(TMachineRepository& repo, int32_t machineId, int32_t parentId,
                   const std::vector<std::string>& tokens) {
  if (tokens.size() != 5 || tokens[3] != "+" || tokens[0] != tokens[2] || !IsPlainVariable(tokens[0])) return false;
  const std::string& operand = tokens[4];
  if (!EvaluationIsPure(operand)) return false;
  const SharedText v = repo.EvaluateShared(machineId, parentId, operand);
  const int32_t b = ToInteger(v, -1);
  repo.UpdateVariable(machineId, parentId, tokens[0], [&](SharedText& acc) {
    const int32_t a = ToInteger(acc, -1);
    if (a < 0 || b < 0) {
      AppendValue(acc, v);
    } else {
      acc = SharedText(platform::IntToStr(int32_t(uint32_t(uint64_t(int64_t(a) + b)))));
    }
  });
  return true;
}

}  // namespace

bool AssignStatement(TMachineRepository& repo, int32_t machineId, int32_t parentId, std::vector<std::string>& tokens,
                     std::string* stored) {
  // The in-place append never holds the whole value, so a caller that wants
  // it takes the ordinary path.
  if (stored == nullptr && TryAddInPlace(repo, machineId, parentId, tokens)) return true;
  if (tokens.size() > 3) tokens.emplace_back(";");  // the end mark
  TAssignment statement(repo, machineId, parentId, tokens);
  if (!statement.Run()) return false;
  // Stored only now, so a failed step leaves the target as it was.
  SharedText result = statement.TakeResult();
  if (stored != nullptr) *stored = result.Str();
  repo.MoveIntoVariable(machineId, parentId, tokens[0], std::move(result));
  return true;
}

}  // namespace ps5x::engine

// Long values share the buffer they were cut from (SharedText); scripts must
// not be able to tell. The cut operators, the expression operators, SUBSTR(
// and SPLIT( are run on random texts long and short (the shared and the plain
// form) and compared with a plain std::string reference written from their
// rules; assignments that would write through a shared buffer are checked for
// aliasing; machines on several threads cut one long value of their parent
// while it grows.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/assignment.h"
#include "engine/machine_repository.h"
#include "platform/text.h"

namespace ps5x::engine {
namespace {

using platform::Copy;
using platform::CopyFrom;
using platform::ToInteger;
using platform::UpperCase;
using Tokens = std::vector<std::string>;

// A quoted literal of a text (the alphabets below hold no double quote).
std::string Q(std::string_view text) { return "\"" + std::string(text) + "\""; }

// ---- The plain reference ---------------------------------------------------

// 1-based position of the last occurrence of v in s, counted without overlap
// from the left; 0 when absent or empty.
int64_t PlainLastPosition(const std::string& v, const std::string& s) {
  if (v.empty()) return 0;
  int64_t last = 0;
  for (size_t at = s.find(v); at != std::string::npos; at = s.find(v, at + v.size())) last = int64_t(at) + 1;
  return last;
}

// The cut operators of the assignment statement on plain strings: acc, the
// running position P and the chain mark F, step by step as the rules say.
struct PlainCuts {
  std::string acc;
  int64_t p = 0;
  bool f = false;

  void Cut(const std::string& op, std::vector<std::string> operands) {
    const bool ignoreCase = op.back() == '!';
    const char end = op.size() >= 2 ? op[1] : '\0';
    if (ignoreCase)
      for (auto& v : operands) v = UpperCase(v);
    std::string s;
    int64_t best = 0;
    if (op[0] == '>') {
      s = CopyFrom(acc, p);
      if (ignoreCase) s = UpperCase(s);
      best = int64_t(s.size());
      for (const auto& v : operands) {
        const int32_t n = ToInteger(v, -1);
        const int64_t at = int64_t(platform::Pos(v, s)), length = int64_t(v.size());
        if (n >= 0) {
          best = std::min<int64_t>(best, n);
        } else if (end == '<' && at > 0 && at < best) {
          best = at;
        } else if (end == '>' && at > 0 && at + length < best) {
          best = at + length;
        }
      }
      p += best;
    } else {
      s = (p > 0 && int64_t(acc.size()) > p) ? Copy(acc, 1, p - 1) : acc;
      if (ignoreCase) s = UpperCase(s);
      if (p == 0) p = int64_t(s.size());
      for (const auto& v : operands) {
        const int32_t n = ToInteger(v, -1);
        const int64_t at = PlainLastPosition(v, s), length = int64_t(v.size());
        if (n >= 0) {
          if (p - n > best) best = p - n + 1;
        } else if (end == '<' && at > 0 && at > best) {
          best = at;
        } else if (end == '>' && at > 0 && at + length > best) {
          best = at + length;
        }
      }
      p = best;
    }
    if (op.size() <= 2) {
      f = true;
      return;
    }
    const int64_t mark = f ? 1 : 0;
    if (op[2] == '<') {
      acc = Copy(acc, 1, op[0] == '>' ? p - 1 - mark : p - mark);
    } else if (op[2] == '>') {
      acc = CopyFrom(acc, op[0] == '>' ? p - mark : p);
      p = 0;
    }
    f = false;
  }
};

// One operator of an expression's chain on plain strings.
std::string PlainOperator(const std::string& op, std::string r, const std::string& o) {
  if (op == "+") return r + o;
  const bool ignoreCase = op.size() == 4 && op[3] == '!';
  const std::string base = op.substr(0, 3);
  if (base != ">>>" && base != ">><" && base != "><<" && base != "><>") return r;
  const size_t found = ignoreCase ? UpperCase(r).find(UpperCase(o)) : r.find(o);
  const int64_t p = (o.empty() || found == std::string::npos) ? 0 : int64_t(found) + 1;
  const int64_t length = int64_t(o.size());
  if (base == ">>>") return CopyFrom(r, p + length);
  if (base == ">><") return Copy(r, 1, p + length);
  if (base == "><<") return Copy(r, 1, p - 1);
  return CopyFrom(r, p);
}

std::string PlainSplit(const std::string& s, const std::string& sep, int32_t n) {
  if (n < 0 || sep.empty()) return {};
  std::string rest = s, last;
  int64_t cut = 0;
  while (cut <= n) {
    const size_t at = rest.find(sep);
    if (at == std::string::npos) break;
    last = rest.substr(0, at);
    rest = rest.substr(at + sep.size());
    ++cut;
  }
  return cut == int64_t(n) + 1 ? last : std::string();
}

// The condition test on lower-cased copies of both texts, as its rules say.
std::string PlainCompare(const std::string& leftIn, std::string op, const std::string& rightIn) {
  const int32_t nl = ToInteger(leftIn, -1), nr = ToInteger(rightIn, -1);
  std::string left = leftIn, right = rightIn;
  if (!op.empty()) {
    if (op.back() == '!') op.pop_back();
    left = platform::LowerCase(left);
    right = platform::LowerCase(right);
  }
  auto answer = [](bool b) { return b ? std::string("true") : std::string(); };
  const int order = left.compare(right);
  auto ordered = [&](bool byNumber, bool byText) {
    if (nl >= 0 && nr >= 0) return answer(byNumber);
    if (nl == -1 || nr == -1) return answer(byText);
    return std::string();
  };
  const bool occurs = !left.empty() && right.find(left) != std::string::npos;
  const std::string upper = UpperCase(op);
  if (op == "=" || op == "==") return answer(left == right);
  if (op == "!=" || op == "<>") return answer(left != right);
  if (op == "<") return ordered(nl < nr, order < 0);
  if (op == ">") return ordered(nl > nr, order > 0);
  if (op == "<=") return ordered(nl <= nr, order <= 0);
  if (op == ">=") return ordered(nl >= nr, order >= 0);
  if (upper == "IN" || op == "~") return answer(occurs);
  if (upper == "!IN" || op == "!~") return answer(!occurs);
  return {};
}

// ---- Random inputs -----------------------------------------------------------

class RandomTexts {
 public:
  explicit RandomTexts(uint32_t seed) : random_(seed) {}
  size_t Below(size_t n) { return n == 0 ? 0 : size_t(random_() % n); }
  // Few letters, so that operands are found often, at any distance.
  std::string Text(size_t length) {
    static constexpr std::string_view kAlphabet = "ab<>/ AB";
    std::string t(length, ' ');
    for (char& c : t) c = kAlphabet[Below(kAlphabet.size())];
    return t;
  }
  // Short, plain and shared lengths, and lengths about the sharing bounds.
  std::string Source() {
    static constexpr size_t kLengths[] = {0, 12, 250, 300, 2100, 6000};
    const size_t base = kLengths[Below(std::size(kLengths))];
    return Text(base + Below(base / 4 + 2));
  }
  // A text to look for, or sometimes a count of characters.
  std::string Operand(size_t sourceLength) {
    if (Below(5) == 0) return std::to_string(Below(sourceLength + 3));
    return Text(Below(4));
  }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(from.size())];
  }

 private:
  std::mt19937 random_;
};

class SharedValues : public ::testing::Test {
 protected:
  TMachineRepository repo{"/app/"};
  void Set(std::string_view name, std::string_view value) { repo.SetVariable(1, -1, name, value); }
  std::string Get(std::string_view name) { return repo.GetVariable(1, -1, name); }
  bool Assign(Tokens tokens) { return AssignStatement(repo, 1, -1, tokens); }
};

TEST_F(SharedValues, CutChainsAgreeWithThePlainReference) {
  RandomTexts random(2024);
  const std::vector<std::string> ops = {">>>", ">><", "><<", "><>", ">>",  ">",    "<<<",  "<<>",  "<><",
                                        "<>>", "<<",  "<",   ">>?", "<<?", ">>>!", "><<!", "<<>!", ">>!"};
  std::vector<std::string> kept;  // earlier results, checked again at the end
  for (int round = 0; round < 1500; ++round) {
    const std::string source = random.Source();
    Set("src", source);
    PlainCuts plain{source};
    Tokens tokens{"t", ":=", "src"};
    std::string trace = std::to_string(source.size()) + " bytes:";
    for (size_t steps = 1 + random.Below(4); steps > 0; --steps) {
      const std::string& op = random.Pick(ops);
      std::vector<std::string> operands{random.Operand(source.size())};
      while (random.Below(3) == 0) operands.push_back(random.Operand(source.size()));
      tokens.push_back(op);
      trace += " " + op;
      for (size_t k = 0; k < operands.size(); ++k) {
        if (k > 0) tokens.push_back(",");
        tokens.push_back(Q(operands[k]));
        trace += " " + Q(operands[k]);
      }
      plain.Cut(op, operands);
    }
    SCOPED_TRACE(trace);
    ASSERT_TRUE(Assign(tokens));
    ASSERT_EQ(Get("t"), plain.acc);
    ASSERT_EQ(Get("src"), source);  // the text cut from is unchanged
    const std::string name = "kept[" + std::to_string(round % 50) + "]";
    ASSERT_TRUE(Assign({name, ":=", "t"}));
    if (kept.size() < 50) kept.emplace_back();
    kept[size_t(round % 50)] = plain.acc;
  }
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(Get("kept[" + std::to_string(k) + "]"), kept[k]) << k;
}

TEST_F(SharedValues, ExpressionOperatorsSubstrAndSplitAgreeWithThePlainReference) {
  RandomTexts random(7);
  const std::vector<std::string> ops = {">>>", ">><", "><<", "><>", ">>>!", ">><!", "><<!", "><>!", "+"};
  for (int round = 0; round < 1500; ++round) {
    const std::string source = random.Source();
    Set("src", source);
    std::string expression = "src", want = source;
    for (size_t steps = 1 + random.Below(3); steps > 0; --steps) {
      const std::string& op = random.Pick(ops);
      const std::string operand = random.Text(random.Below(4));
      expression += op + Q(operand);
      want = PlainOperator(op, want, operand);
    }
    SCOPED_TRACE(std::to_string(source.size()) + " bytes: " + expression);
    ASSERT_EQ(repo.Evaluate(1, -1, expression), want);

    const int32_t from = int32_t(random.Below(source.size() + 3)) - 1;
    const int32_t count = int32_t(random.Below(source.size() + 3)) - 1;
    ASSERT_EQ(repo.Evaluate(1, -1, "SUBSTR(src|" + std::to_string(from) + "|" + std::to_string(count) + ")"),
              Copy(source, from, count));
    ASSERT_EQ(repo.Evaluate(1, -1, "SUBSTR(src|" + std::to_string(from) + ")"), CopyFrom(source, from));
    const std::string sep = random.Text(1 + random.Below(2));
    const int32_t n = int32_t(random.Below(40));
    ASSERT_EQ(repo.Evaluate(1, -1, "SPLIT(src|" + Q(sep) + "|" + std::to_string(n) + ")"), PlainSplit(source, sep, n));
    ASSERT_EQ(Get("src"), source);
  }
}

// The conditions of IF, WHILE and CASE( now compare and search the texts in
// place; they must answer as the lower-cased copies did.
TEST(SharedValuesConditions, AgreeWithThePlainReference) {
  RandomTexts random(99);
  const std::vector<std::string> ops = {"=", "==",  "!=",  "<>", "<",  ">",  "<=",  ">=", "IN", "in",
                                        "~", "!IN", "!in", "!~", "=!", "<!", "IN!", "!",  "",   "x"};
  const std::vector<std::string> numbers = {"0", "7", "10", "-1", "-5", " 3", "$1F", "x1f", "abc"};
  for (int round = 0; round < 5000; ++round) {
    auto operand = [&] {
      switch (random.Below(4)) {
        case 0: return random.Pick(numbers);
        case 1: return random.Source();
        default: return random.Text(random.Below(5));
      }
    };
    const std::string left = operand(), right = operand(), &op = random.Pick(ops);
    ASSERT_EQ(CompareValues(left, op, right), PlainCompare(left, op, right))
        << '"' << left.substr(0, 40) << "\" " << op << " \"" << right.substr(0, 40) << '"';
  }
}

// The ways a statement could write through a buffer another value shares:
// appending in place (x := x + ...), a value read from the global scope and
// written to the machine's own, a function's result, and a child writing
// its parent's long value.
TEST_F(SharedValues, WritingAValueNeverChangesAnotherThatSharesItsBuffer) {
  const std::string page(5000, 'p');
  Set("page", page);
  ASSERT_TRUE(Assign({"a", ":=", "page"}));
  ASSERT_TRUE(Assign({"b", ":=", "a", ">>>", "10"}));     // from the 10th character on
  ASSERT_TRUE(Assign({"a", ":=", "a", "+", Q("tail")}));  // a and page share one buffer
  EXPECT_EQ(Get("a"), page + "tail");
  EXPECT_EQ(Get("page"), page);
  EXPECT_EQ(Get("b"), page.substr(9));
  ASSERT_TRUE(Assign({"a", ":=", "a", "+", Q("more")}));  // a alone with its buffer now
  ASSERT_TRUE(Assign({"c", ":=", "a"}));
  ASSERT_TRUE(Assign({"a", ":=", "a", "+", Q("z")}));
  EXPECT_EQ(Get("c"), page + "tailmore");
  EXPECT_EQ(Get("a"), page + "tailmorez");
  ASSERT_TRUE(Assign({"d", ":=", "a", "<<<", "2"}));  // all but the last character
  ASSERT_TRUE(Assign({"d", ":=", "d", "+", Q("!")}));
  EXPECT_EQ(Get("d"), page + "tailmore!");
  EXPECT_EQ(Get("a"), page + "tailmorez");

  // A name found only in the global scope is read there and written to the
  // machine's own: the global value stays.
  repo.SetVariable(-1, -1, "g", page);
  ASSERT_TRUE(Assign({"g", ":=", "g", "+", Q("own")}));
  EXPECT_EQ(Get("g"), page + "own");
  EXPECT_EQ(repo.GetVariable(-1, -1, "g"), page);

  // A function's result that is a variable's value, grown afterwards.
  ASSERT_TRUE(Assign({"f", ":=", "FIRSTOF(page)"}));
  ASSERT_TRUE(Assign({"f", ":=", "f", "+", Q("1")}));
  EXPECT_EQ(Get("f"), page + "1");
  EXPECT_EQ(Get("page"), page);

  // A child machine's write lands in its parent's variable; the values the
  // parent had handed out before stay as they were.
  repo.SetVariable(7, -1, "doc", page);
  const SharedText before = repo.EvaluateShared(7, -1, "doc>>>\"pp\"");
  Tokens child{"doc", ":=", "doc", "+", Q("child")};
  ASSERT_TRUE(AssignStatement(repo, 8, 7, child));
  EXPECT_EQ(repo.GetVariable(7, -1, "doc"), page + "child");
  EXPECT_EQ(before, page.substr(2));
}

// Machines on four threads cut their parent's long page item by item, each
// from its own copy, while the parent keeps appending items to it in place:
// every machine reads exactly the items its copy had, in order.
TEST(SharedValuesConcurrency, ChildMachinesCutTheirParentsPageWhileItGrows) {
  TMachineRepository repo("/x/");
  constexpr int32_t kParent = 100;
  // Items of one length: "<i>item 007 xx...x</i>".
  auto item = [](int k) {
    const std::string number = std::to_string(1000 + k).substr(1);
    return "<i>item " + number + " " + std::string(300, 'x') + "</i>";
  };
  std::string page;
  constexpr int kFirstItems = 40;
  for (int k = 0; k < kFirstItems; ++k) page += item(k);
  repo.SetVariable(kParent, -1, "page", page);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int32_t id = 1; id <= 4; ++id) {
    threads.emplace_back([&, id] {
      for (int pass = 0; pass < 3; ++pass) {
        Tokens start{"rest", ":=", "page"};
        if (!AssignStatement(repo, id, kParent, start)) ++wrong;
        const size_t items = repo.GetVariable(id, kParent, "rest").size() / item(0).size();
        for (size_t k = 0; k < items; ++k) {
          Tokens next{"rest", ":=", "rest", ">>>", Q("<i>")};
          Tokens row{"row", ":=", "rest", "><<", Q("</i>")};
          if (!AssignStatement(repo, id, kParent, next) || !AssignStatement(repo, id, kParent, row)) ++wrong;
          const std::string want = item(int(k));
          if (repo.GetVariable(id, kParent, "row") != want.substr(3, want.size() - 7)) ++wrong;
        }
      }
    });
  }
  for (int k = kFirstItems; k < kFirstItems + 60; ++k) {
    Tokens grow{"page", ":=", "page", "+", Q(item(k))};
    if (!AssignStatement(repo, kParent, -1, grow)) ++wrong;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  std::string all;
  for (int k = 0; k < kFirstItems + 60; ++k) all += item(k);
  EXPECT_EQ(repo.GetVariable(kParent, -1, "page"), all);
}

}  // namespace
}  // namespace ps5x::engine

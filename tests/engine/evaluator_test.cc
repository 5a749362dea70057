#include <pthread.h>

#include <ctime>
#include <random>

#include <gtest/gtest.h>

#include "engine/machine_repository.h"
#include "platform/text.h"

namespace ps5x::engine {
namespace {

class Evaluator : public ::testing::Test {
 protected:
  TMachineRepository repo{"/app/"};
  std::string Eval(std::string_view e) { return repo.Evaluate(1, -1, e); }
  void Set(std::string_view name, std::string_view value) { repo.SetVariable(1, -1, name, value); }
};

TEST_F(Evaluator, NonNegativeIntegersComeBackAsWritten) {
  Set("-5", "minus five variable");
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"007", "007"},
      {"$1F", "$1F"},
      {"0", "0"},
      {"x10", "x10"},
      {"-5", "minus five variable"},  // not a non-negative integer: a variable name
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Eval(c.expr), c.want);
  }
}

TEST_F(Evaluator, OperatorChainsApplyLeftToRightWithoutPrecedence) {
  Set("r", "abcdef");
  Set("R", "abcdef");
  Set("up", "ABCDEF");
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"r>>>\"cd\"", "ef"},
      {"r>><\"cd\"", "abcde"},
      {"r><<\"cd\"", "ab"},
      {"r><>\"cd\"", "cdef"},
      // Absent operand: p = 0.
      {"r>>>\"xy\"", "bcdef"},
      {"r>><\"xy\"", "ab"},
      {"r><<\"xy\"", ""},
      {"r><>\"xy\"", "abcdef"},
      // Case-insensitive search, cut made in the text as it is.
      {"up><<!\"cd\"", "AB"},
      {"up>>>!\"cd\"", "EF"},
      {"up><<\"cd\"", ""},
      // Unknown runs leave the result unchanged.
      {"r=\"zz\"", "abcdef"},
      {"r<>\"zz\"", "abcdef"},
      {"r+!\"zz\"", "abcdef"},
      // Left to right, no precedence: (r + "XcdY") >>> "cd" finds the first cd.
      {"r+\"Xcd\">>>\"cd\"", "efXcd"},
      {"\"a\"+\"b\"+\"c\"", "abc"},
      {"+\"x\"", "x"},  // empty first operand
      // Operator characters inside quotes or parentheses are no operators.
      {"\"a+b\"", "a+b"},
      {"\"x<y|(z)\"+\"!\"", "x<y|(z)!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Eval(c.expr), c.want);
  }
}

TEST_F(Evaluator, LiteralsCodesCountsAndNamesReadAsTheirKindOfTerm) {
  Set("name", "Ann");
  Set("list[1]", "b");
  struct Case {
    const char* expr;
    std::string want;
  } cases[] = {
      {"\"he said \"\"hi\"\"\"", "he said \"hi\""},
      {"\"a\"\"$b\"", "a\"b"},  // "$" right after a quote is dropped
      {"\"$5\"", "$5"},
      {"\"\"", ""},
      {"#13", "\r"},
      {"#65", "A"},
      {"#321", "A"},  // modulo 256
      {"#abc", std::string(1, '\0')},
      {"#$41", "A"},
      {"list.Count", "2"},
      {"LIST.COUNT", "2"},
      {"nothing.Count", "0"},
      {".Count", ""},  // not longer than 6 characters: a variable name
      {"NAME", "Ann"},
      {"now.XX", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Eval(c.expr), c.want);
  }
}

// Literals are read in one pass; it must agree with the rule as stated: every
// "" becomes ", then every "$ becomes " (each a left-to-right replace-all).
TEST_F(Evaluator, LiteralQuotesAndDollarsReadAsTheTwoReplacementsGive) {
  std::mt19937 rng(77);
  const char alphabet[] = {'"', '"', '$', 'a'};
  for (int run = 0; run < 3000; ++run) {
    std::string inner(rng() % 10, ' ');
    for (char& c : inner) c = alphabet[rng() % 4];
    const std::string want = platform::ReplaceAll(platform::ReplaceAll(inner, "\"\"", "\""), "\"$", "\"");
    ASSERT_EQ(Eval("\"" + inner + "\""), want) << inner;
  }
}

TEST_F(Evaluator, AddAppendsAnEmptyElement) {
  EXPECT_EQ(Eval("list.ADD"), "0");
  EXPECT_EQ(Eval("list.Count"), "1");
  EXPECT_EQ(Eval("list.add"), "1");
  EXPECT_EQ(Eval("list.Count"), "2");
}

TEST_F(Evaluator, ClockFieldsGiveTheLocalDateAndTheStandardOffset) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  EXPECT_EQ(Eval("NOW.YYYY"), std::to_string(tm.tm_year + 1900));
  EXPECT_EQ(Eval("now.mm"), std::to_string(tm.tm_mon + 1));
  const int tz = std::stoi(Eval("NOW.TZ"));
  EXPECT_GE(tz, -12);
  EXPECT_LE(tz, 14);
}

TEST(EvaluatorCompareValues, OrderingComparesNumbersOnlyWhenBothAreNonNegative) {
  struct Case {
    const char* l;
    const char* op;
    const char* r;
    bool want;
  } cases[] = {
      {"10", "<", "9", false},  // integers
      {"10", ">", "9", true},
      {"b", "<", "a10", false},  // texts
      {"a", "<", "b", true},
      {"b", ">", "a1", true},
      {"Yes", "=", "yes", true},
      {"ABC", "==", "abc", true},
      {"01", "=", "1", false},
      {"abc", "IN", "xxabcxx", true},
      {"ABC", "in", "xxabcxx", true},
      {"abc", "~", "xxabcxx", true},
      {"abc", "!IN", "xxabcxx", false},
      {"", "in", "abc", false},
      {"", "!~", "abc", true},
      {"-5", "<", "3", false},  // negative other than -1: no ordering
      {"-1", "<", "b", true},   // -1 reads as text
      {"a", "<>", "b", true},
      {"a", "!=", "A", false},
      {"a", "=!", "A", true},  // trailing "!" dropped
      {"5", "<=", "5", true},
      {"5", ">=", "6", false},
      {"a", "", "a", false},
      {"a", "?", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.l) + " " + c.op + " " + c.r);
    EXPECT_EQ(CompareValues(c.l, c.op, c.r), c.want ? "true" : "");
  }
}

TEST_F(Evaluator, ExpandVariablesReplacesDollarNamesAndKeepsLoneDollars) {
  Set("name", "Ann");
  Set("query.city", "Bern");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Dear $name$!", "Dear Ann!"},
      {"Price $5 and $6", "Price $5 and $6"},
      {"$query.city$", "Bern"},
      {"a $$ b", "a  b"},  // two adjacent "$" vanish
      {"end $", "end $"},
      {"no dollars", "no dollars"},
      {"$name$$name$", "AnnAnn"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(repo.ExpandVariables(1, -1, c.text), c.want);
  }
}

// A variable whose value is an EVAL( of itself would recurse without end.
TEST_F(Evaluator, SelfReferenceStopsAtTheDepthBoundOnASmallStack) {
  Set("loop", "EVAL(loop)");
  std::string result = "unset";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  struct Arg {
    TMachineRepository* repo;
    std::string* out;
  } arg{&repo, &result};
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  *a->out = a->repo->Evaluate(1, -1, "EVAL(loop)");
                  return nullptr;
                },
                &arg),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, "");
  // Nesting within the bound still works.
  Set("w", "v");
  Set("v", "x");
  EXPECT_EQ(Eval("EVAL(EVAL(\"w\"))"), "x");
}

}  // namespace
}  // namespace ps5x::engine

#include "engine/assignment.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/machine_repository.h"

namespace ps5x::engine {
namespace {

using Tokens = std::vector<std::string>;

// Quoted literal of a text, as the statement splitter would hand it over.
std::string Q(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

class Assignment : public ::testing::Test {
 protected:
  TMachineRepository repo{"/app/"};
  void Set(std::string_view name, std::string_view value) { repo.SetVariable(1, -1, name, value); }
  std::string Get(std::string_view name) { return repo.GetVariable(1, -1, name); }

  // t := start <steps>; answers the statement's result and leaves t's value.
  bool Run(std::string_view start, const Tokens& steps) {
    Set("start", start);
    Set("t", "old");
    Tokens tokens{"t", ":=", "start"};
    tokens.insert(tokens.end(), steps.begin(), steps.end());
    return AssignStatement(repo, 1, -1, tokens);
  }

  struct Case {
    std::string start;
    Tokens steps;
    std::string want;
  };
  void ExpectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string trace = c.start;
      for (const auto& s : c.steps) trace += " " + s;
      SCOPED_TRACE(trace);
      EXPECT_TRUE(Run(c.start, c.steps));
      EXPECT_EQ(Get("t"), c.want);
    }
  }
};

TEST_F(Assignment, ForwardCutsKeepTheChosenSideOfTheEarliestFindOnward) {
  const std::string price = "Price: <b>42</b> USD";
  ExpectAll({
      {price, {">>>", Q("<b>")}, "42</b> USD"},
      {price, {"><<", Q("</b>")}, "Price: <b>42"},
      {price, {">>>", Q("<b>"), "><<", Q("</b>")}, "42"},
      {price, {"><>", Q("<b>")}, "<b>42</b> USD"},
      {price, {">><", Q("<b>")}, "Price: <b>"},
      {price, {">>>", Q("<B>")}, "D"},
      {price, {">>>!", Q("<B>")}, "42</b> USD"},
      {price, {">>>", Q("x"), ",", Q("<b>")}, "42</b> USD"},
      {price, {">>>", "7"}, " <b>42</b> USD"},
      {price, {"><<", "7"}, "Price:"},
      {price, {"<<>", "3"}, "USD"},
      {price, {"<<<", "3"}, "Price: <b>42</b> U"},
      // Alternatives: the earliest find wins, in any order.
      {price, {">><", Q("</b>"), ",", Q("<b>")}, "Price: <b>"},
      {price, {"><<", Q("USD"), ",", "3", ",", Q("zz")}, "Pr"},
      // Third character neither "<" nor ">": the text stays whole.
      {price, {">>=", Q("<b>")}, price},
  });
}

TEST_F(Assignment, BackwardCutsKeepTheChosenSideOfTheLatestFindBefore) {
  const std::string path = "a/b/c.html";
  ExpectAll({
      {path, {"<>>", Q("/")}, "c.html"},
      {path, {"<<>", Q("/")}, "/c.html"},
      {path, {"<<<", Q("/")}, "a/b/"},
      {path, {"<><", Q("/")}, "a/b/c"},
      {"A/b/C.html", {"<>>!", Q("/B/")}, "C.html"},
      {"a/b-c", {"<>>", Q("/"), ",", Q("-")}, "c"},  // the latest find wins
      {"aaa", {"<<>", Q("aa")}, "aaa"},              // occurrences do not overlap
      {path, {"<>>", Q("#")}, path},                 // nothing found: position 0
  });
}

TEST_F(Assignment, ChainStepsOnlyMoveThePositionAndTheMarkCorrectsItOnce) {
  const std::string row = "x<td>1</td><td>2</td>y";
  ExpectAll({
      {row, {">>", Q("<td>"), ">>>", Q("<td>")}, "2</td>y"},
      {row, {">>", Q("<td>"), "><<", Q("</td>")}, "x<td>1"},
      {row, {">>", Q("<td>"), ">>", Q("<td>"), "><<", Q("</td>")}, "x<td>1</td><td>2"},
      {row, {">>", Q("<td>")}, row},  // a chain step alone cuts nothing
  });
}

TEST_F(Assignment, ArithmeticRunsLeftToRightAndNegativeOrTextValuesConcatenate) {
  ExpectAll({
      {"12", {"+", "30"}, "42"},
      {"12", {"-", "30"}, "-18"},
      {"-5", {"-", "1"}, "-5"},
      {"ab", {"+", Q("cd")}, "abcd"},
      {"ab", {"*", "3"}, "ab"},
      {"7", {"/", "2"}, "3"},
      {"-7", {"+", "2"}, "-72"},  // negative counts as text
      {"12", {"+", Q("-3")}, "12-3"},
      {"6", {"*", "7", "-", "2", "/", "4"}, "10"},  // left to right
      {"007", {"+", "1"}, "8"},
      {"$10", {"*", "2"}, "32"},
      {"2147483647", {"+", "1"}, "-2147483648"},  // 32-bit wrap
      {"65536", {"*", "65536"}, "0"},
      {"0", {"-", "2147483647", "-", "1"}, "-2147483647"},  // negative stops the chain
      {"5", {"x", "9"}, "5"},                               // no operator: passed over with its operand
  });
}

TEST_F(Assignment, CompoundFormsAddToOrSubtractFromTheTarget) {
  struct CompoundCase {
    const char* x;
    const char* op;
    const char* want;
  } cases[] = {
      {"5", "+", "6"}, {"abc", "+", "abc1"}, {"5", "-", "4"}, {"-1", "-", "-1"}, {"", "+", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.x) + c.op);
    Set("x", c.x);
    Tokens tokens{"x", ":=", "x", c.op, "1"};
    EXPECT_TRUE(AssignStatement(repo, 1, -1, tokens));
    EXPECT_EQ(Get("x"), c.want);
  }
}

TEST_F(Assignment, FailuresLeaveTheTargetUnchanged) {
  const struct FailCase {
    const char* what;
    Tokens steps;
  } cases[] = {
      {"division by zero", {"/", "0"}},
      {"missing operand", {"+"}},
      {"missing cut operand", {">>>"}},
      {"odd tokens after the first operand", {"+", "1", "x"}},
      {"alternatives ending in a comma", {">>>", Q("a"), ","}},
      {"failure after a good step", {"+", "1", "/", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Run("12", c.steps));
    EXPECT_EQ(Get("t"), "old");
  }
  Tokens tooShort{"t", ":="};
  EXPECT_FALSE(AssignStatement(repo, 1, -1, tooShort));
  EXPECT_EQ(Get("t"), "old");
}

TEST_F(Assignment, OnlyStatementsWithStepsGetTheEndMark) {
  Set("v", "value");
  Tokens three{"t", ":=", "v"};
  EXPECT_TRUE(AssignStatement(repo, 1, -1, three));
  EXPECT_EQ(Get("t"), "value");
  EXPECT_EQ(three.size(), 3u);  // nothing to walk: no end mark
  Tokens five{"t", ":=", "v", "+", Q("!")};
  EXPECT_TRUE(AssignStatement(repo, 1, -1, five));
  EXPECT_EQ(Get("t"), "value!");
  ASSERT_EQ(five.size(), 6u);
  EXPECT_EQ(five.back(), ";");
}

// The operand of an arithmetic step is evaluated once to test it and once
// more for the operation, so a side effect such as .ADD happens twice.
TEST_F(Assignment, ArithmeticOperandIsEvaluatedTwice) {
  Tokens tokens{"t", ":=", "1", "+", "list.ADD"};
  EXPECT_TRUE(AssignStatement(repo, 1, -1, tokens));
  EXPECT_EQ(Get("t"), "2");  // 1 + the index made by the second evaluation
  EXPECT_EQ(repo.ElementCount(1, -1, "list"), 2);
}

TEST_F(Assignment, RandomTokenListsDoNotCrash) {
  static const char* kTokens[] = {">>>", "><<", ">><",   "><>",     "<<>",  "<<<", "<>>", "<><", ">>", "<<",
                                  ">",   "<",   ">>>!",  "<>>!",    "+",    "-",   "*",   "/",   ",",  "0",
                                  "3",   "-1",  "\"a\"", "\"<b>\"", "\"\"", "s",   "x",   ";",   "",   "2147483647"};
  std::mt19937 rng(1213);
  Set("s", "a<b>1</b>b<b>22</b>c");
  for (int round = 0; round < 20000; ++round) {
    Tokens tokens{"t", ":=", "s"};
    const int n = int(rng() % 9);
    for (int k = 0; k < n; ++k) tokens.push_back(kTokens[rng() % std::size(kTokens)]);
    Set("t", "old");
    const bool ok = AssignStatement(repo, 1, -1, tokens);
    if (!ok) {
      ASSERT_EQ(Get("t"), "old");
    }
  }
}

}  // namespace
}  // namespace ps5x::engine

#include "engine/machine_thread.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include "engine/machine_repository.h"
#include "machine_harness.h"
#include "platform/text.h"

// Under a sanitizer, malloc is the sanitizer's own and glibc's figures stay
// still whatever the program allocates: the sanitizer is asked instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PS5X_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PS5X_SANITIZER_HEAP 1
#endif
#ifdef PS5X_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ps5x::engine {
namespace {

using testing::Event;
using testing::Messages;
using testing::RunMachine;
using testing::RunOptions;

std::string Lines(std::initializer_list<std::string> lines) { return testing::Script(lines); }

// A thread that is never started: PrepareScript and Tokenize on their own.
class Interpreter : public ::testing::Test {
 protected:
  TMachineRepository repo{"/app/"};
  std::unique_ptr<TMachineThread> thread;
  void SetUp() override {
    auto item = std::make_unique<TMachineItem>();
    item->Id = 7;
    item->ParentId = 3;
    item->Repository = &repo;
    thread = std::make_unique<TMachineThread>(std::move(item));
  }
};

TEST_F(Interpreter, PrepareScriptCleansLinesAndGivesControlLinesOneBlock) {
  struct Case {
    std::string input;
    std::string prepared;
  } cases[] = {
      {Lines({"// note", "\tx := 1;   ", ""}), Lines({"x := 1;"})},
      {Lines({"IF a = 1 THEN", "x := 1;", "y := 2;"}), Lines({"IF a = 1 THEN", "begin", "x := 1;", "end;", "y := 2;"})},
      {Lines({"IF a = 1 THEN", "WHILE b < 3 DO", "b +:= 1;", "c := 1;"}),
       Lines({"IF a = 1 THEN", "begin", "WHILE b < 3 DO", "begin", "b +:= 1;", "end;", "end;", "c := 1;"})},
      {Lines({"IF a = 1 THEN", "x := 1;", "ELSE", "x := 2;", "y := 3;"}),
       Lines({"IF a = 1 THEN", "begin", "x := 1;", "end;", "ELSE", "begin", "x := 2;", "end;", "y := 3;"})},
      {Lines({"FOR i := 0 TO 3 DO", "BEGIN", "x := i;", "END;"}),
       Lines({"FOR i := 0 TO 3 DO", "BEGIN", "x := i;", "END;"})},
      // A control line at the very end gets an empty block.
      {Lines({"x := 1;", "IF a = 1 THEN"}), Lines({"x := 1;", "IF a = 1 THEN", "begin", "end;"})},
      {Lines({"  x := 1; // trailing comments stay"}), Lines({"x := 1; // trailing comments stay"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(thread->PrepareScript(c.input), c.prepared);
  }
}

TEST_F(Interpreter, PrepareScriptCutsThePageScriptIntoTheMachinesOwnScope) {
  const std::string page = Lines({"<html>X<PELLARSCRIPT>", "Output a;", "</PELLARSCRIPT>Y</html>"});
  EXPECT_EQ(thread->PrepareScript(page),
            Lines({"Output Script.HTMLHeader;", "Output a;", "Output Script.HTMLFooter;"}));
  EXPECT_EQ(repo.Evaluate(7, -1, "Script.HTMLHeader"), "<html>X");
  EXPECT_EQ(repo.Evaluate(7, -1, "Script.HTMLFooter"), "Y</html>\r\n");
  // Without a closing tag the script part is empty and the footer is the
  // page from its 15th character on.
  EXPECT_EQ(thread->PrepareScript("<pellarscript>x := 1;"),
            Lines({"Output Script.HTMLHeader;", "Output Script.HTMLFooter;"}));
  EXPECT_EQ(repo.Evaluate(7, -1, "Script.HTMLFooter"), "x := 1;\r\n");
}

TEST_F(Interpreter, TokenizeSplitsOutsideQuotesAndResolvesIndexes) {
  repo.SetVariable(7, 3, "list[0].name", "A");
  repo.SetVariable(7, 3, "list[1].name", "B");
  repo.SetVariable(7, 3, "i", "4");
  struct Case {
    const char* statement;
    std::vector<std::string> tokens;
  } cases[] = {
      {"x := \"a b, c;\";", {"x", ":=", "\"a b, c;\""}},
      {"Output a,b;", {"Output", "a", ",", "b"}},
      {"IF a = b THEN", {"IF", "a", "=", "b"}},
      {"HALT", {}},
      {"x +:= 1;", {"x", ":=", "x", "+", "1"}},
      {"x -:= y;", {"x", ":=", "x", "-", "y"}},
      {"y := a[i].b[2];", {"y", ":=", "a[4].b[2]"}},
      {"y := list[^name=\"B\"].value;", {"y", ":=", "list[1].value"}},
      {"y := list[^name=\"C\"].value;", {"y", ":=", "list[].value"}},
      {"y := a[i] \"[i]\" a[i];", {"y", ":=", "a[4]", "\"[i]\"", "a[i]"}},  // odd quotes before "[": stop
      {"y := \"x[i] a[i];", {"y", ":="}},  // an unclosed quote swallows the rest, which then drops
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    thread->Tokenize(c.statement);
    EXPECT_EQ(thread->Tokens, c.tokens);
  }
}

TEST(Machine, EmptyScriptStartsAndEndsWithStatusZero) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, "");
  EXPECT_EQ(events, (std::vector<Event>{{"Start", ""}, {"Done", "0"}}));
}

TEST(Machine, ForRunsFromStartToEndExclusiveAndEmptiesTheVariable) {
  TMachineRepository repo("/app/");
  auto events =
      RunMachine(repo, Lines({"FOR i := 0 TO 3 DO", "Output i;", "Output \"[\" + i + \"]\";", "FOR j := 2 TO 2 DO",
                              "Output \"never\";", "j := 5;", "FOR j := 0 TO 7 DO", "Output j;"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"0", "1", "2", "[]", "6"}));
  EXPECT_TRUE(Messages(events, "SyntaxError").empty());
}

TEST(Machine, IfTakesItsBlockOrTheElseByCaseInsensitiveComparison) {
  TMachineRepository repo("/app/");
  struct Case {
    const char* condition;
    const char* want;
  } cases[] = {
      {"\"ABC\" = \"abc\"", "yes"},
      {"10 > 9", "yes"},
      {"\"b\" > \"a1\"", "yes"},
      {"m < 3", "no"},  // m holds -5: a negative number takes part in no ordering
      {"\"01\" = 1", "no"},
      {"1 = 1 AND 2 = 3", "no"},
      {"1 = 2 OR 3 = 3", "yes"},
      {"1 = 1 XOR 2 = 2", "no"},
      {"\"abc\" IN \"xabcx\"", "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    auto events = RunMachine(repo, Lines({"m := 0 - 5;", (std::string("IF ") + c.condition + " THEN").c_str(),
                                          "Output \"yes\";", "ELSE", "Output \"no\";", "Output \"after\";"}));
    EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{c.want, "after"}));
  }
}

TEST(Machine, IfWithTooFewTokensFailsAndItsBlockRunsOnce) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({"IF a THEN", "BEGIN", "Output \"body\";", "END;", "Output \"end\";"}));
  EXPECT_EQ(Messages(events, "SyntaxError"), (std::vector<std::string>{"IF a THEN"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"body", "end"}));
}

TEST(Machine, WhileGuardBreaksAnUnchangingLoopAfter1001Passes) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({"WHILE \"x\" = \"x\" DO", "n +:= 1;", "Output n;"}));
  auto notify = Messages(events, "Notify");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0], "While deadlock broken > WHILE\r\n\"x\"\r\n=\r\n\"x\"\r\n");
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"1001"}));
  // The guard belongs to the machine: with an empty key (the first key it
  // compares against is empty) the count starts one pass earlier.
  events = RunMachine(repo, Lines({"WHILE a = a DO", "n +:= 1;", "Output n;"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"1000"}));
}

TEST(Machine, WhileRunsWhileTheConditionHolds) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({"b := 0;", "WHILE b < 3 DO", "b +:= 1;", "Output b;"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"3"}));
}

TEST(Machine, FailuresRaiseSyntaxErrorAndTheMachineGoesOn) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({"Outptu x;", "x := 7 / 0;", "HALT", "Output \"still\";"}));
  EXPECT_EQ(Messages(events, "SyntaxError"), (std::vector<std::string>{"Outptu x;", "x := 7 / 0;", "HALT"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"still"}));
  EXPECT_EQ(events.back(), (Event{"Done", "0"}));
}

// Preparing such a script reaches past its last line; the machine must still
// end in order so that its scheduler and page are released.
TEST(Machine, ControlLineWithoutBodyEndsWithDone) {
  TMachineRepository repo("/app/");
  for (const char* last : {"IF 1 = 1 THEN", "FOR i := 0 TO 5 DO", "WHILE 1 = 1 DO", "ELSE", "BEGIN"}) {
    SCOPED_TRACE(last);
    auto events = RunMachine(repo, Lines({"Output \"before\";", last}));
    EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"before"}));
    EXPECT_EQ(events.back(), (Event{"Done", "0"}));
  }
}

TEST(Machine, AssignmentToOutputAlsoRunsTheOutputCommand) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({"output := 5;"}));
  auto outputs = Messages(events, "Output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(Messages(events, "SyntaxError").empty());
}

TEST(Machine, TraceReportsEachStatementWithItsTokens) {
  TMachineRepository repo("/app/");
  auto events =
      RunMachine(repo, Lines({"x := a,b;", "TRACE off;", "y := 1;"}), RunOptions{.trace = true, .onEvent = {}});
  EXPECT_EQ(Messages(events, "Trace"),
            (std::vector<std::string>{"x := a,b; >>> x := a , b ", "TRACE off; >>> TRACE off "}));
}

TEST(Machine, HaltEndsTheProgramWithDone) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({"FOR i := 0 TO 10 DO", "BEGIN", "Output i;", "IF i = 1 THEN", "HALT all;",
                                        "END;", "Output \"never\";"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(Messages(events, "Halt"), (std::vector<std::string>{"all"}));
  EXPECT_EQ(events.back().type, "Done");
}

TEST(Machine, ExecRunsOneStatementNextAndThreadWithoutAllowThreadsRunsInline) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({"s := \"Output 42;\";", "EXEC s;", "Output \"after\";"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"42", "after"}));
}

TEST(Machine, AbortBeforeTheNextStatementEndsWithAborted) {
  TMachineRepository repo("/app/");
  RunOptions options;
  options.onEvent = [](TMachineThread& sender, const Event& e) {
    if (e.type == "Output") sender.Item().Aborted = true;
  };
  auto events = RunMachine(repo, Lines({"Output 1;", "Output 2;"}), options);
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(events.back(), (Event{"Aborted", ""}));
  EXPECT_EQ(repo.DumpVariables(1, "", false), "");  // the machine's scope is gone
}

size_t HeapInUse() {
#ifdef PS5X_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Loops rewrite the program lines; 100 000 passes must not make them grow.
TEST(Machine, LongLoopsKeepTheirMemoryFlat) {
  TMachineRepository repo("/app/");
  for (const char* loop : {"FOR i := 0 TO 100000 DO", "WHILE n < 100000 DO"}) {
    SCOPED_TRACE(loop);
    std::vector<size_t> heap;
    RunOptions options;
    options.onEvent = [&](TMachineThread&, const Event& e) {
      if (e.type == "Notify") heap.push_back(HeapInUse());
    };
    auto events = RunMachine(repo,
                             Lines({"n := 0;", loop, "BEGIN", "n +:= 1;", "s := n + \"x\";", "IF n = 1000 THEN",
                                    "NOTIFY n;", "IF n = 99000 THEN", "NOTIFY n;", "END;", "Output n;"}),
                             options);
    EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"100000"}));
    ASSERT_EQ(heap.size(), 2u);
    EXPECT_LT(heap[1], heap[0] + 256 * 1024) << "heap grew from " << heap[0] << " to " << heap[1];
  }
}

}  // namespace
}  // namespace ps5x::engine

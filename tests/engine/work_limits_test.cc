// Bounds on what a statement may do: a value never passes the value bound,
// running out of memory fails the statement (never the process), and the
// machine's abort request ends looping functions and long preparations.
#include "engine/work_limits.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/limits.h"
#include "engine/machine_repository.h"
#include "engine/script_runner.h"
#include "engine_fixtures.h"
#include "machine_harness.h"

extern char** environ;

namespace ps5x::engine {
namespace {

using testing::Event;
using testing::Messages;
using testing::RunMachine;
using testing::RunOptions;
using testing::Script;
using Strings = std::vector<std::string>;

constexpr size_t kBound = 64 << 10;

// Each statement would build a value past the bound: it fails and is
// reported, the variable keeps its last value, and the machine goes on.
TEST(ValueBound, AStatementThatWouldPassTheBoundFailsAndTheMachineGoesOn) {
  ScopedValueBound bound(kBound);
  TMachineRepository repo("/app/");
  struct Case {
    const char* name;
    std::string setup;
    std::string statement;  // fails at least once
  } cases[] = {
      {"doubling in place", Script({"x := \"0123456789\";", "FOR i := 0 TO 20 DO"}), "x := x + x;"},
      {"compound addition", Script({"x := \"0123456789\";", "FOR i := 0 TO 20 DO"}), "x +:= x;"},
      {"operator chain", Script({"x := \"0123456789\";", "FOR i := 0 TO 20 DO"}), "x := x+x+x;"},
      {"FOR( building a text", Script({"x := \"\";"}), "x := FOR(i=0|100000|\"0123456789\");"},
      {"REPLACE( growing a text", Script({"x := \"\";", "y := FOR(i=0|1000|\"a\");"}),
       "x := REPLACE(y|\"a\"|\"" + std::string(100, 'b') + "\");"},
      {"ESCAPE( tripling a text", Script({"x := \"\";", "y := FOR(i=0|30000|\"&\");"}), "x := ESCAPE(y);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = RunMachine(repo, c.setup + Script({c.statement, "Output LENGTH(x);", "Output \"after\";"}));
    const Strings errors = Messages(events, "SyntaxError");
    ASSERT_FALSE(errors.empty());
    for (const auto& e : errors) EXPECT_EQ(e, c.statement);
    const Strings output = Messages(events, "Output");
    ASSERT_EQ(output.size(), 2u);
    EXPECT_LE(std::stoul(output[0]), kBound);
    EXPECT_EQ(output[1], "after");
    EXPECT_EQ(events.back(), (Event{"Done", "0"}));
  }
}

TEST(ValueBound, TheStoreRefusesAValuePastTheBound) {
  ScopedValueBound bound(kBound);
  TMachineRepository repo("/app/");
  repo.SetVariable(1, -1, "x", "kept");
  EXPECT_THROW(repo.SetVariable(1, -1, "x", std::string(kBound + 1, 'a')), EValueTooLarge);
  EXPECT_EQ(repo.GetVariable(1, -1, "x"), "kept");
  repo.SetVariable(1, -1, "x", std::string(kBound, 'a'));  // the bound itself is allowed
  EXPECT_EQ(repo.GetVariable(1, -1, "x").size(), kBound);
}

// A long ELSE chain of about `bytes` bytes: IF a = 1 THEN x := 1; ELSE, then
// IF a = 2 THEN ... on the lines after, each IF the body of the ELSE before.
std::string ElseChain(size_t bytes) {
  std::string s = "a := 0;\r\n";
  for (int k = 1; s.size() < bytes; ++k) {
    if (k > 1) s += "ELSE\r\n";
    s += "IF a = " + std::to_string(k) + " THEN\r\nx := " + std::to_string(k) + ";\r\n";
  }
  return s;
}

// Work that never finishes a statement on its own must still answer the
// machine's abort request: --timeout, HALT all and shutdown rely on it. Each
// machine is asked to abort after 200 ms and must end well before its work
// could (without the checks they run for minutes or hours).
TEST(AbortRequest, EndsLoopingFunctions) {
  TMachineRepository repo("/app/");
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"FOR( over two billion passes", Script({"x := FOR(i=0|2000000000|i);", "Output \"never\";"})},
      {"nested FOR(", Script({"x := FOR(i=0|100000|FOR(j=0|100000|j));"})},
      // Each level of EVAL( takes two steps of the evaluation bound, so four
      // ways are needed for a tree that outlives the test (4^16 calls).
      {"EVAL( of itself, four ways", Script({"a := \"EVAL(a)+EVAL(a)+EVAL(a)+EVAL(a)\";", "x := EVAL(a);"})},
      {"SLEEP of a minute", Script({"SLEEP 60000;", "Output \"never\";"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.abortAfterMs = 200;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ended;
    options.onEvent = [&](TMachineThread&, const Event& e) {
      if (e.type == "Aborted" || e.type == "Done") ended = std::chrono::steady_clock::now();
    };
    const auto events = RunMachine(repo, c.script, options);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "Aborted");
    EXPECT_TRUE(Messages(events, "SyntaxError").empty());  // an aborted statement is no syntax error
    EXPECT_TRUE(Messages(events, "Output").empty());
    // Far below the shortest of the works (the SLEEP's minute), with room for
    // a loaded machine.
    EXPECT_LT(ended - start, std::chrono::milliseconds(200) + std::chrono::seconds(20));
  }
}

// A preparation must answer the abort request too: a long script's is the
// machine's first work, before any statement. Whether a given script is
// still being prepared after some time depends on the machine's speed (an
// 810 KB ELSE chain takes seconds in a sanitizer build and milliseconds in a
// Release build, whose machine then runs the chain and meets its dangling
// ELSE lines, each a syntax error), so the request is placed where it is
// known to find the preparation: before the machine starts, and, for the
// preparation on its own, as a budget of looks that runs out within it.
TEST(AbortRequest, EndsLongPreparationsBeforeAnyStatement) {
  TMachineRepository repo("/app/");
  const std::string chain = ElseChain(810 << 10);
  RunOptions options;
  options.abortAtStart = true;
  EXPECT_EQ(RunMachine(repo, chain, options), (std::vector<Event>{{"Start", ""}, {"Aborted", ""}}));

  // The preparation looks at the request every kPreparePollLines lines of
  // each pass over the script: a budget of one look, or of as many looks as
  // the first pass takes, ends it; enough looks let it finish.
  auto item = std::make_unique<TMachineItem>();
  item->Repository = &repo;
  TMachineThread unstarted(std::move(item));
  const std::string shorter = ElseChain(128 << 10);
  const int64_t lines = int64_t(std::count(shorter.begin(), shorter.end(), '\n'));
  ASSERT_GT(lines, 2 * int64_t(kPreparePollLines));
  for (const int64_t looks : {int64_t(1), (lines + kPreparePollLines - 1) / kPreparePollLines}) {
    SCOPED_TRACE(looks);
    AbortScope budget(looks);
    EXPECT_THROW(unstarted.PrepareScript(shorter), EAborted);
  }
  AbortScope enough(int64_t(1) << 40);
  EXPECT_FALSE(unstarted.PrepareScript(shorter).empty());
}

// ps5x-run's --timeout aborts a machine stuck in FOR(; the runner then ends
// normally instead of leaving the machine behind (which ends the process).
TEST(AbortRequest, RunnerTimeOutEndsAFunctionLoopInOrder) {
  testing::TempFolder folder;
  ScriptRunOptions options;
  options.folder = folder.path();
  options.timeoutSeconds = 1;
  options.script = "x := FOR(i=0|2000000000|i);\r\nOutput \"never\";\r\n";
  std::ostringstream out, log;
  EXPECT_EQ(RunScript(options, out, log), kRunAborted);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(log.str(), "");
}

// ---- Out of memory, in a child process with a limited address space -------

struct ChildRun {
  int status = -1;
  std::string out, err;
};

ChildRun RunLimited(const std::string& script, int mib) {
  testing::TempFolder folder;
  folder.WriteFile("script.ws", script);
  const std::string outFile = folder.path() + "out.txt", errFile = folder.path() + "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string mibText = std::to_string(mib), scriptPath = folder.path() + "script.ws";
  char* argv[] = {const_cast<char*>(PS5X_OOM_RUNNER), mibText.data(), scriptPath.data(), nullptr};
  ChildRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, PS5X_OOM_RUNNER, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = folder.ReadFile("out.txt");
  run.err = folder.ReadFile("err.txt");
  return run;
}

// Memory running out inside a statement fails that statement, with the usual
// report, and the machine and the process go on.
TEST(OutOfMemory, AnAllocationFailureFailsItsStatementNotTheProcess) {
  struct Case {
    const char* name;
    std::string setup;
    std::string statement;
  } cases[] = {
      {"doubling a text", Script({"x := \"0123456789\";", "FOR i := 0 TO 40 DO"}), "x := x + x;"},
      {"FOR( building a text", Script({"x := \"\";", "y := FOR(i=0|1000|\"0123456789\");"}),
       "x := FOR(i=0|100000000|y);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = RunLimited(c.setup + Script({c.statement, "Output \"after \" + LENGTH(x);"}), 192);
    EXPECT_EQ(run.status, kRunDone) << run.err;
    EXPECT_NE(run.err.find("SyntaxError (" + c.statement + ")"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.rfind("after ", 0), 0u) << run.out;
    EXPECT_LT(std::stoll(run.out.substr(6)), 192ll << 20);
  }
}

// Memory running out outside any statement (preparing a script of two
// million lines, which the runner itself still holds) escapes the machine's
// body: the machine ends with "Aborted", the failure is logged with a beep,
// and the process ends in order.
TEST(OutOfMemory, AFailureOutsideAStatementAbortsTheMachineNotTheProcess) {
  std::string script;
  for (int i = 0; i < 2'000'000; ++i) script += "x := 1;\r\n";
  const ChildRun run = RunLimited(script, 180);
  EXPECT_EQ(run.status, kRunAborted) << run.err;
  EXPECT_NE(run.err.find(">>> Aborted ()"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Beep: failure swallowed in machine thread"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(">>> Start"), std::string::npos) << run.err;  // it never started
}

}  // namespace
}  // namespace ps5x::engine

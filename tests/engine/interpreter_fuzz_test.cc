// Random and mangled scripts through preparation, tokenizing and execution on
// a real machine thread: nothing may crash, hang or escape the machine.
#include <random>

#include <gtest/gtest.h>

#include "engine/machine_repository.h"
#include "engine_fixtures.h"
#include "machine_harness.h"

namespace ps5x::engine {
namespace {

using testing::RunMachine;
using testing::RunOptions;

// Pieces scripts are made of, chosen to hit the interpreter's edges: block
// lines out of balance, control lines at the end, unclosed quotes and
// brackets, search indexes, cuts, functions and commands.
const char* const kPieces[] = {
    "IF ",
    "FOR ",
    "WHILE ",
    "ELSE",
    "BEGIN",
    "END;",
    "i := 0 TO 3 DO",
    "a = b THEN",
    "x < 3 DO",
    "x",
    "y",
    ":=",
    "+:=",
    "-:=",
    "+",
    "-",
    "*",
    "/",
    "0",
    "1",
    "-1",
    "\"",
    "\"\"",
    "\"a b\"",
    ";",
    ",",
    " ",
    "[",
    "]",
    "a[i]",
    "list[^name=\"B\"]",
    "[^",
    ">>>",
    "><<",
    "<<>",
    ">>",
    "<<",
    "\"<td>\"",
    "!",
    "#13",
    "LENGTH(",
    "EVAL(",
    "FOR(i=0|3|i)",
    "CASE(x=1|a|b)",
    ")",
    "|",
    "Output ",
    "NOTIFY ",
    "DUMP ",
    "HALT",
    "CALL ",
    "THREAD ",
    "EXEC ",
    "SORT ",
    "CLEAN ",
    "CLEAR ",
    "SLEEP 1",
    "TRACE ON",
    "WRITE ",
    "AS ",
    "TO ",
    "LOAD ",
    "SAVE ",
    "\r\n",
    "\r\n",
    "\r\n",
    "\t",
    "//",
    "<PELLARSCRIPT>",
    "</PELLARSCRIPT>",
    "$",
    "x.Count",
    "x.ADD",
    "NOW.TZ",
    "\xB6",
    "\xFF",
};

TEST(InterpreterFuzz, RandomScriptsEndInOrder) {
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  testing::TempFolder folder;  // WRITE, SAVE and friends land here
  TMachineRepository repo(folder.path());
  for (int run = 0; run < 150; ++run) {
    std::string script;
    for (int n = length(rng); n > 0; --n) script += kPieces[piece(rng)];
    SCOPED_TRACE(script);
    RunOptions options;
    options.abortAfterMs = 300;  // runaway loops are legal scripts; they end by abort
    auto events = RunMachine(repo, script, options);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, "Start");
    EXPECT_TRUE(events.back().type == "Done" || events.back().type == "Aborted") << events.back().type;
  }
  // Every machine released its variables.
  EXPECT_EQ(repo.DumpVariables(1, "", false), "");
}

}  // namespace
}  // namespace ps5x::engine

// What a machine keeps from one statement to the next so that a long page is
// read in linear time, and where keeping it must not change a script's
// meaning: the lines CALL prepared from a file, and the WHILE guard's key.
#include <gtest/gtest.h>

#include "engine/machine_repository.h"
#include "engine_fixtures.h"
#include "machine_harness.h"

namespace ps5x::engine {
namespace {

using testing::Messages;
using testing::RunMachine;

std::string Lines(std::initializer_list<std::string> lines) { return testing::Script(lines); }

// A file called again runs its text as it is now: a changed file is prepared
// anew, and a page script, whose preparation sets Script.HTMLHeader and
// Script.HTMLFooter, sets them at every call.
TEST(MachineReuse, CallRunsTheFilesCurrentText) {
  testing::TempFolder folder;
  folder.AddEntries("ws.pak", {{"c.ws", "Output \"one\";"},
                               {"p.htm", "head<PELLARSCRIPT>\r\nOutput \"body\";\r\n</PELLARSCRIPT>foot"}});
  TMachineRepository repo(folder.path());
  auto events = RunMachine(repo, Lines({
                                     "CALL \"ws\\c.ws\";",
                                     "CALL \"ws\\c.ws\";",
                                     "WRITE \"Output \"\"two\"\";\" TO \"ws\\c.ws\";",
                                     "CALL \"ws\\c.ws\";",
                                     "CALL \"ws\\p.htm\";",
                                     "CLEAR Script;",
                                     "CALL \"ws\\p.htm\";",
                                 }));
  EXPECT_EQ(Messages(events, "Output"),
            (std::vector<std::string>{"one", "one", "two", "head", "body", "foot\r\n", "head", "body", "foot\r\n"}));
  EXPECT_TRUE(Messages(events, "SyntaxError").empty());
}

// Helper files called by turns, more of them than the machine keeps, each
// still running its own text.
TEST(MachineReuse, CallOfManyFilesByTurns) {
  testing::TempFolder folder;
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < 20; ++k) files.push_back({"f" + std::to_string(k) + ".ws", "n +:= " + std::to_string(k) + ";"});
  folder.AddEntries("ws.pak", files);
  TMachineRepository repo(folder.path());
  auto events = RunMachine(repo, Lines({"n := 0;", "FOR r := 0 TO 3 DO", "BEGIN", "FOR k := 0 TO 20 DO",
                                        "CALL \"ws\\f\"+k+\".ws\";", "END;", "Output n;"}));
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"570"}));  // 3 x (0 + 1 + ... + 19)
}

// The guard compares the four operand values joined, as one text: "ab" and
// "c" make the same key as "a" and "bc". A loop whose values only move
// between its operands is an unchanging loop.
TEST(MachineReuse, WhileGuardComparesItsValuesJoined) {
  TMachineRepository repo("/app/");
  auto events = RunMachine(repo, Lines({
                                     "l := \"ab\";",
                                     "r := \"c\";",
                                     "WHILE l <> r DO",
                                     "BEGIN",
                                     "n +:= 1;",
                                     "IF l = \"ab\" THEN",
                                     "BEGIN",
                                     "l := \"a\";",
                                     "r := \"bc\";",
                                     "END;",
                                     "ELSE",
                                     "BEGIN",
                                     "l := \"ab\";",
                                     "r := \"c\";",
                                     "END;",
                                     "END;",
                                     "Output n;",
                                 }));
  EXPECT_EQ(Messages(events, "Notify").size(), 1u);
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"1001"}));

  // A long value, the same length at every pass, whose last byte changes:
  // a changing key, so only the loop's own end stops it.
  repo.SetVariable(2, -1, "page", std::string(5000, 'p'));
  events = RunMachine(repo,
                      Lines({"a := page + \"x\";", "WHILE a <> \"stop\" DO", "BEGIN", "n +:= 1;",
                             "IF SUBSTR(a|5001) = \"x\" THEN", "a := a <<< 2 + \"y\";", "ELSE", "a := a <<< 2 + \"x\";",
                             "IF n = 1500 THEN", "a := \"stop\";", "END;", "Output n;"}),
                      {.id = 2});
  EXPECT_TRUE(Messages(events, "Notify").empty());
  EXPECT_EQ(Messages(events, "Output"), (std::vector<std::string>{"1500"}));
}

}  // namespace
}  // namespace ps5x::engine

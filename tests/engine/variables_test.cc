#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/machine_repository.h"

namespace ps5x::engine {
namespace {

constexpr int32_t kGlobal = -1;

class Variables : public ::testing::Test {
 protected:
  TMachineRepository repo{"/opt/ps5x/"};
  std::string Get(int32_t id, std::string_view name, int32_t parent = -1) { return repo.Evaluate(id, parent, name); }
  void Set(int32_t id, std::string_view name, std::string_view value, int32_t parent = -1) {
    repo.SetVariable(id, parent, name, value);
  }
};

TEST_F(Variables, MissingNamesReadEmptyAndCountZero) {
  EXPECT_EQ(Get(1, "nothing"), "");
  EXPECT_EQ(Get(1, "nothing.Count"), "0");
  Set(1, "scalar", "x");
  EXPECT_EQ(Get(1, "scalar.Count"), "0");
  EXPECT_EQ(Get(1, "AppPath"), "/opt/ps5x/");  // global fall-back
}

TEST_F(Variables, NamesIgnoreCaseAndIndexesCreateElements) {
  Set(1, "A.B", "1");
  EXPECT_EQ(Get(1, "a.b"), "1");
  Set(1, "a[5]", "five");
  EXPECT_EQ(Get(1, "a.Count"), "6");
  EXPECT_EQ(Get(1, "a[0]"), "");
  EXPECT_EQ(Get(1, "A[5]"), "five");
  EXPECT_EQ(Get(1, "a.5]"), "five");  // "[" counts as "."
  EXPECT_EQ(Get(1, "a"), "");         // a node may carry value, children and elements
  Set(1, "a", "self");
  EXPECT_EQ(Get(1, "a"), "self");
  EXPECT_EQ(Get(1, "a.b"), "1");
}

TEST_F(Variables, NonNumericIndexStaysAtTheNodeBeforeIt) {
  Set(1, "a[x].b", "via-skip");
  EXPECT_EQ(Get(1, "a.b"), "via-skip");
  Set(1, "a[-1]", "on-a");
  EXPECT_EQ(Get(1, "a"), "on-a");
  EXPECT_EQ(Get(1, "a[x]"), "");  // a skipped last index finds nothing on read
  EXPECT_EQ(Get(1, "a.Count"), "0");
}

TEST_F(Variables, ReadPastTheEndFallsBackToTheGlobalArray) {
  Set(1, "a[2].b", "own");
  EXPECT_EQ(Get(1, "a[7].b"), "");
  Set(kGlobal, "a[7].b", "global");
  EXPECT_EQ(Get(1, "a[7].b"), "global");
  EXPECT_EQ(Get(1, "a[2].b"), "own");
}

TEST_F(Variables, EmptyComponentsAreNullNamesAndQuotedDotsDoNotSplit) {
  Set(1, "a..b", "null");
  EXPECT_EQ(repo.DumpVariables(1, "", false), ".1.a.<null>.b=null\r\n");
  Set(2, "q.\"x.y\"", "quoted");
  EXPECT_EQ(repo.DumpVariables(2, "", false), ".2.q.\"x.y\"=quoted\r\n");
}

TEST_F(Variables, ChildWritesIntoItsParentsExistingNamesOnly) {
  Set(1, "results", "r");
  Set(2, "Results.found", "3", /*parent=*/1);
  Set(2, "results[1]", "e1", 1);
  Set(2, "mine", "m", 1);
  Set(2, "resultsX", "own", 1);  // only whole first components count
  EXPECT_EQ(Get(1, "results.found"), "3");
  EXPECT_EQ(Get(1, "results.Count"), "2");
  EXPECT_EQ(Get(1, "mine"), "");
  EXPECT_EQ(Get(2, "mine", 1), "m");
  EXPECT_EQ(repo.DumpVariables(2, "", false), ".2.mine=m\r\n.2.resultsx=own\r\n");
  // Deleting a name that lives in the parent's scope leaves it in place.
  repo.DeleteVariable(2, 1, "results");
  EXPECT_EQ(Get(1, "results.found"), "3");
  repo.DeleteVariable(2, 1, "mine");
  EXPECT_EQ(Get(2, "mine", 1), "");
}

TEST_F(Variables, ComputedNamesAppendAndAddressTheLastElement) {
  Set(1, "i", "2");
  Set(1, "EVAL(\"list[\"+i+\"]\")", "two");
  EXPECT_EQ(Get(1, "list[2]"), "two");
  // "+" splits a computed name, so an append marker comes from a value.
  Set(1, "n", "jobs[+].title");
  Set(1, "eval(n)", "A");
  Set(1, "EVAL(n)", "B");
  Set(1, "EVAL(\"jobs[\"\"].city\")", "Bern");  // [\"] = last element
  EXPECT_EQ(Get(1, "jobs.Count"), "2");
  EXPECT_EQ(Get(1, "jobs[1].title"), "B");
  EXPECT_EQ(Get(1, "jobs[1].city"), "Bern");
  // Markers work only in computed names.
  Set(1, "plain[+]", "x");
  EXPECT_EQ(Get(1, "plain.Count"), "0");
}

TEST_F(Variables, DeleteRemovesSubtreeAndLaterElementsKeepTheirFullNames) {
  Set(1, "form.input[0].name", "a");
  Set(1, "form.input[1].name", "b");
  Set(1, "form.input[2].name", "c");
  repo.DeleteVariable(1, -1, "form.input[1]");
  EXPECT_EQ(Get(1, "form.input.Count"), "2");
  EXPECT_EQ(Get(1, "form.input[1].name"), "c");
  EXPECT_EQ(repo.DumpVariables(1, "form", false), ".1.form.input[0].name=a\r\n.1.form.input[2].name=c\r\n");
  repo.DeleteVariable(1, -1, "FORM");
  EXPECT_EQ(repo.DumpVariables(1, "", false), "");
}

TEST_F(Variables, SortKeepsFullNamesAndSortsByValueOrKey) {
  Set(1, "l[0]", "pear");
  Set(1, "l[1]", "apple");
  Set(1, "l[2]", "fig");
  Set(1, "l[0].n", "2");
  Set(1, "l[1].n", "3");
  Set(1, "l[2].n", "1");
  repo.SortArray(1, -1, "l", "");
  EXPECT_EQ(Get(1, "l[0]"), "apple");
  EXPECT_EQ(Get(1, "l[2]"), "pear");
  EXPECT_EQ(repo.DumpVariables(1, "", false),
            ".1.l[1]=apple\r\n.1.l[1].n=3\r\n.1.l[2]=fig\r\n.1.l[2].n=1\r\n.1.l[0]=pear\r\n.1.l[0].n=2\r\n");
  repo.SortArray(1, -1, "L", "N");
  EXPECT_EQ(Get(1, "l[0]"), "fig");
  EXPECT_EQ(Get(1, "l[1]"), "pear");
  EXPECT_EQ(Get(1, "l[2]"), "apple");
}

TEST_F(Variables, DumpListsOneMachineAndMatchesPrefixesAsText) {
  Set(1, "form.x", "line1\r\nline2");
  Set(1, "formx", "plain-prefix");
  Set(1, "other", "o");
  Set(12, "form.x", "machine 12");
  EXPECT_EQ(repo.DumpVariables(1, "form", true), "form.x=line1\xB6\xB6line2\r\nformx=plain-prefix\r\n");
  EXPECT_EQ(repo.DumpVariables(1, "Form", false), ".1.form.x=line1\r\nline2\r\n.1.formx=plain-prefix\r\n");
  // Machine 1's whole scope does not include machine 12's.
  EXPECT_EQ(repo.DumpVariables(1, "", true), "form.x=line1\xB6\xB6line2\r\nformx=plain-prefix\r\nother=o\r\n");
  EXPECT_EQ(repo.DumpVariables(12, "", true), "form.x=machine 12\r\n");
}

TEST_F(Variables, ClearAndResetDropScopes) {
  Set(1, "a", "1");
  Set(2, "a", "2");
  repo.ClearMachineVariables(1);
  EXPECT_EQ(Get(1, "a"), "");
  EXPECT_EQ(Get(2, "a"), "2");
  repo.Reset();
  EXPECT_EQ(Get(2, "a"), "");
  EXPECT_EQ(Get(2, "AppPath"), "");
}

TEST_F(Variables, HugeIndexIsNotCreated) {
  Set(1, "a[2000000000]", "x");
  EXPECT_EQ(Get(1, "a.Count"), "0");
  Set(1, "a[3]", "y");
  EXPECT_EQ(Get(1, "a.Count"), "4");
}

// Several machine threads and the main thread use the store at once.
TEST(VariablesConcurrency, SetReadDeleteSortAndDumpAtOnce) {
  TMachineRepository repo("/x/");
  repo.SetVariable(100, -1, "shared", "s");
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    repo.SetVariable(t, 100, "marker", "log[+]");
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        const std::string i = std::to_string(k % 17);
        repo.SetVariable(t, 100, "list[" + i + "].v", std::to_string(k));
        repo.SetVariable(t, 100, "EVAL(marker)", "entry");
        repo.SetVariable(t, 100, "shared.n" + std::to_string(t), "child");  // parent's tree
        if (repo.Evaluate(t, 100, "list[" + i + "].v") != std::to_string(k)) {
          ADD_FAILURE() << "read back " << t << " " << k;
          bad = true;
        }
        repo.SortArray(t, 100, "list", "v");
        (void)repo.DumpVariables(t, "", true);
        (void)repo.DumpVariables(100, "", false);
        if (k % 50 == 49) repo.DeleteVariable(t, 100, "list");
        (void)repo.Evaluate(t, 100, "shared.n1");
      }
      EXPECT_EQ(repo.Evaluate(t, 100, "log.Count"), "300");
      repo.ClearMachineVariables(t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  for (int t = 1; t <= 4; ++t) EXPECT_EQ(repo.Evaluate(100, -1, "shared.n" + std::to_string(t)), "child");
}

}  // namespace
}  // namespace ps5x::engine

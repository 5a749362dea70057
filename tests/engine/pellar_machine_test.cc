#include "engine/pellar_machine.h"

#include <map>

#include <gtest/gtest.h>

#include "engine_fixtures.h"

namespace ps5x::engine {
namespace {

using testing::PumpUntil;
using testing::SchedulerTest;

// Waits for the global variable go before it ends.
constexpr const char* kWaitForGo = "WHILE go = \"\" DO\r\nSLEEP 10;\r\n";

using Scheduler = SchedulerTest;

TEST_F(Scheduler, PriorityMachinesStartOnePerTickInReverseOrder) {
  for (int i = 0; i < 5; ++i) Start("x := 1;", /*priority=*/true);
  for (size_t k = 1; k <= 5; ++k) {
    pm->Schedule();
    ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() >= k; }));
  }
  EXPECT_EQ(IdsOf("Start"), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(RunUntilIdle());
}

TEST_F(Scheduler, FullHouseRotatesOrdinaryMachinesAndLetsPriorityThrough) {
  for (int i = 0; i < 4; ++i) Start(kWaitForGo);
  const int32_t fifth = Start(kWaitForGo);
  const int32_t sixth = Start(kWaitForGo);
  for (int i = 0; i < 4; ++i) pm->Schedule();
  ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() == 4; }));
  pm->Schedule();  // the fifth goes to the tail
  pm->Schedule();  // then the sixth
  EXPECT_EQ(pm->PendingCount, 2);
  EXPECT_EQ(pm->RunningCount, 4);
  const int32_t page = Start("x := 1;", /*priority=*/true);
  pm->Schedule();
  ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() == 5; }));
  EXPECT_EQ(IdsOf("Start").back(), page);
  pm->Repository().SetVariable(-1, -1, "go", "1");
  EXPECT_TRUE(RunUntilIdle());
  auto started = IdsOf("Start");
  ASSERT_EQ(started.size(), 7u);  // the rotated ones started once slots were free
  EXPECT_EQ(std::count(started.begin() + 5, started.end(), fifth), 1);
  EXPECT_EQ(std::count(started.begin() + 5, started.end(), sixth), 1);
}

// A watched search runs beside the user's pages: it takes none of the
// ordinary slots, and at most MaxBackgroundThreads of its machines run.
TEST_F(Scheduler, BackgroundMachinesTakeNoOrdinarySlotAndAreBoundedThemselves) {
  pm->MaxThreads = 1;
  pm->MaxBackgroundThreads = 2;
  const int32_t b1 = Start(kWaitForGo, false, /*background=*/true);
  const int32_t b2 = Start(kWaitForGo, false, true);
  const int32_t b3 = Start(kWaitForGo, false, true);
  // One start per tick, each awaited: two machines' Start events could
  // otherwise arrive in either order.
  for (size_t k = 1; k <= 2; ++k) {
    pm->Schedule();
    ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() >= k; }));
  }
  pm->Schedule();  // the third may not start: two background machines run
  const int32_t ordinary = Start(kWaitForGo);
  pm->Schedule();
  ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() == 3; }));
  pm->Schedule();
  EXPECT_EQ(IdsOf("Start"), (std::vector<int32_t>{b1, b2, ordinary})) << "the third background machine started";
  pm->Repository().SetVariable(-1, -1, "go", "1");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(IdsOf("Start").back(), b3);
}

// A background machine starts only when nothing else waits to start, and
// standing aside costs the others no tick: a queued ordinary machine starts
// at the first tick that has a slot for it, whatever background items stand
// before it in the queue.
TEST_F(Scheduler, BackgroundMachinesWaitWhileOthersAreQueuedAndDelayNone) {
  pm->MaxThreads = 1;
  const int32_t first = Start(kWaitForGo);
  pm->Schedule();
  ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() == 1; }));
  const int32_t background = Start("Output \"background\";", false, true);
  const int32_t second = Start("Output \"second\";");
  for (int i = 0; i < 4; ++i) pm->Schedule();
  EXPECT_EQ(IdsOf("Start"), (std::vector<int32_t>{first})) << "started while a slot was taken";
  pm->Repository().SetVariable(-1, -1, "go", "1");
  ASSERT_TRUE(PumpUntil([&] { return IdsOf("Done").size() == 1; }));
  pm->Schedule();  // the background item is at the head: the second starts all the same
  ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() == 2; }));
  EXPECT_EQ(IdsOf("Start").back(), second);
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(IdsOf("Start"), (std::vector<int32_t>{first, second, background}));
}

TEST_F(Scheduler, ChildMachineWritesItsParentsVariableAndSyncWakesTheParent) {
  folder.AddEntries("ws.pak", {{"child.ws", "q +:= 1;\r\nresults.found := \"yes\";\r\nOutput \"child \" + q;"}});
  const int32_t parent = Start(
      "q := 5;\r\nresults := \"r\";\r\nTHREAD \"ws\\child.ws(q=1)\";\r\nSYNC;\r\n"
      "Output \"after \" + q + \" \" + results.found;");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(MessagesOf("Output"), (std::vector<std::string>{"child 2", "after 2 yes"}));
  EXPECT_EQ(MessagesOf("Thread"), (std::vector<std::string>{folder.path() + "ws\\child.ws(q=1)"}));
  Collect();
  for (const auto& e : events) {
    if (e.EventType != "Done") continue;
    EXPECT_EQ(e.ParentId, e.MachineId == parent ? -1 : parent);
  }
}

// Sibling machines write their parent's output variable at the same time;
// each Output event must still carry what its own machine computed.
TEST_F(Scheduler, SiblingOutputsNeverCarryEachOthersLines) {
  const std::string loop = "n := 0;\r\nWHILE n < 400 DO\r\nbegin\r\nn +:= 1;\r\nOutput \"";
  folder.AddEntries("ws.pak", {{"a.ws", loop + "a\" + n;\r\nend;"}, {"b.ws", loop + "b\" + n;\r\nend;"}});
  // The parent's Output "" creates the variable both children then write.
  const int32_t parent = Start("Output \"\";\r\nTHREAD \"ws\\a.ws\";\r\nTHREAD \"ws\\b.ws\";\r\nSYNC;");
  ASSERT_TRUE(RunUntilIdle(60000));
  Collect();
  std::map<int32_t, std::string> letterOf;
  size_t outputs = 0;
  for (const auto& e : events) {
    if (e.EventType != "Output" || e.MachineId == parent) continue;
    ++outputs;
    ASSERT_FALSE(e.EventMessage.empty());
    auto it = letterOf.emplace(e.MachineId, e.EventMessage.substr(0, 1)).first;
    EXPECT_EQ(e.EventMessage.substr(0, 1), it->second) << "machine " << e.MachineId << " raised " << e.EventMessage;
  }
  EXPECT_EQ(outputs, 800u);
  EXPECT_EQ(letterOf.size(), 2u);
}

TEST_F(Scheduler, MissingChildScriptEndsAtOnceWithDone) {
  Start("THREAD \"ws\\nothing.ws\";\r\nSYNC;\r\nOutput \"parent done\";");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(MessagesOf("Output"), (std::vector<std::string>{"parent done"}));
  EXPECT_EQ(MessagesOf("Done").size(), 2u);
}

// Every slot is held by a parent that waits for its children: the queued
// children must still start, or nothing would ever move again.
TEST_F(Scheduler, ParentsWaitingForChildrenDoNotStallTheQueue) {
  pm->MaxThreads = 1;
  folder.AddEntries("ws.pak", {{"child.ws", "Output \"child\";"}});
  Start("THREAD \"ws\\child.ws\";\r\nTHREAD \"ws\\child.ws\";\r\nSYNC;\r\nOutput \"parent\";");
  Start("Output \"second\";");
  ASSERT_TRUE(RunUntilIdle(10000)) << "the queue stalled";
  EXPECT_EQ(MessagesOf("Output"), (std::vector<std::string>{"child", "child", "parent", "second"}));
}

TEST_F(Scheduler, AbortAllLeavesQueuedMachinesToStartLater) {
  pm->MaxThreads = 1;
  const int32_t first = Start(kWaitForGo);
  const int32_t second = Start("Output \"second ran\";");
  pm->Schedule();
  ASSERT_TRUE(PumpUntil([&] { return IdsOf("Start").size() == 1; }));
  pm->AbortAll();
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(IdsOf("Aborted"), (std::vector<int32_t>{first}));
  EXPECT_EQ(IdsOf("Done"), (std::vector<int32_t>{second}));
  EXPECT_EQ(MessagesOf("Output"), (std::vector<std::string>{"second ran"}));
}

TEST_F(Scheduler, OnEventReceivesEveryEventInsteadOfTheQueue) {
  std::vector<std::string> seen;
  pm->OnEvent = [&](TMachineThread& sender, const std::string& type, const std::string&) {
    seen.push_back(type + ":" + std::to_string(sender.Item().Id));
  };
  Start("x := 1;");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(seen, (std::vector<std::string>{"Start:1", "Done:1"}));
  EXPECT_TRUE(pm->TakeEvents().empty());
  EXPECT_EQ(pm->LastStatement, "x := 1;");
}

TEST_F(Scheduler, HaltAllAndShutdownAreReportedForTheOwner) {
  Start("HALT ALL;\r\nOutput \"never\";");
  Start("SHUTDOWN;\r\nOutput \"goes on\";");
  ASSERT_TRUE(RunUntilIdle());
  EXPECT_EQ(MessagesOf("Halt"), (std::vector<std::string>{"ALL"}));
  EXPECT_EQ(MessagesOf("Shutdown").size(), 1u);
  EXPECT_EQ(MessagesOf("Output"), (std::vector<std::string>{"goes on"}));
}

}  // namespace
}  // namespace ps5x::engine

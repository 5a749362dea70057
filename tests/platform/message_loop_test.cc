#include "platform/message_loop.h"

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ps5x::platform {
namespace {

using namespace std::chrono_literals;

// Processes the thread's messages until done() holds, for at most limit
// (a bound only a machine far too loaded to run the test would reach).
bool ProcessUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) MessageQueue::Current().WaitAndProcess(Clock::now() + 10ms);
  return done();
}

// Counts are bounds, never exact figures over a few milliseconds: a loaded
// machine may run the thread late, and then a timer fires once, late, not
// several times at once.
TEST(MessageLoopTimer, FiresOnlyWhileItsThreadProcessesMessages) {
  int fired = 0;
  std::vector<Clock::time_point> at;
  const auto enabled = Clock::now();
  Timer t(
      [&] {
        ++fired;
        at.push_back(Clock::now());
      },
      20);
  t.SetEnabled(true);
  std::this_thread::sleep_for(50ms);  // no processing: nothing may fire
  EXPECT_EQ(fired, 0);
  MessageQueue::Current().ProcessMessages();
  EXPECT_EQ(fired, 1);  // once per pass, however late
  ASSERT_TRUE(ProcessUntil([&] { return fired >= 3; }));
  // Each fire counts a whole interval from the one before: no bursts to
  // catch up.
  for (size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i] - enabled, 20ms * (i + 1)) << i;
  t.SetEnabled(false);
  const int before = fired;
  Delay(60);  // processing, but the timer is off
  EXPECT_EQ(fired, before);
}

TEST(MessageLoopTimer, ZeroIntervalNeverFiresAndRestartCountsAfresh) {
  int fired = 0;
  Clock::time_point firedAt;
  Timer t(
      [&] {
        ++fired;
        firedAt = Clock::now();
      },
      0);
  t.SetEnabled(true);
  Delay(30);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(MessageQueue::Current().TimeToNextTimer(), Clock::duration::max());
  t.SetInterval(60);
  // Two thirds of the interval pass without processing (nothing can fire),
  // then the count restarts: the fire comes a whole interval after the
  // restart, not at the first count's end.
  std::this_thread::sleep_for(40ms);
  const auto restarted = Clock::now();
  t.Restart();
  ASSERT_TRUE(ProcessUntil([&] { return fired > 0; }));
  EXPECT_EQ(fired, 1);
  EXPECT_GE(firedAt - restarted, 60ms);
}

TEST(MessageLoopTimer, HandlerMayDestroyItsOwnTimerAndEnableOthers) {
  auto a = std::make_unique<Timer>();
  Timer b;
  int bFired = 0;
  b.SetInterval(1);
  b.SetHandler([&] { ++bFired; });
  a->SetInterval(1);
  a->SetHandler([&] {
    a.reset();
    b.SetEnabled(true);
  });
  a->SetEnabled(true);
  // Both timers are due within milliseconds; the deadline only bounds a
  // machine too loaded to run them at once.
  for (int i = 0; i < 500 && bFired == 0; ++i) Delay(10);
  EXPECT_EQ(a, nullptr);
  EXPECT_GE(bFired, 1);
}

// Sleeping, not spinning, is told by the thread's voluntary context
// switches: a wait that blocks gives up the processor once (or a few times),
// a spinning one never, one that naps in short steps hundreds of times. The
// processor time a wait is charged depends on the machine's load (and on
// the host, in a virtual machine), so it is no measure here.
TEST(MessageLoopDelay, WaitsTheFullTimeWithoutSpinning) {
  rusage before{}, after{};
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
  const auto t0 = Clock::now();
  Delay(200);
  const auto waited = Clock::now() - t0;
  ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
  const long blocked = after.ru_nvcsw - before.ru_nvcsw;
  EXPECT_GE(waited, 200ms);
  EXPECT_GE(blocked, 1) << "Delay must sleep, not busy-wait";
  EXPECT_LE(blocked, 20) << "Delay must sleep until its time, not wake over and over";
}

TEST(MessageLoopConcurrency, SynchronizeRunsOnTheMainThreadAndCarriesExceptionsBack) {
  SetMainThread();
  std::atomic<bool> finished{false};
  bool ranOnMain = false;
  std::string caught;
  std::thread worker([&] {
    Synchronize([&] { ranOnMain = IsMainThread(); });
    try {
      Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    finished = true;
  });
  const auto deadline = Clock::now() + 5s;
  while (!finished && Clock::now() < deadline) MessageQueue::Current().WaitAndProcess(Clock::now() + 10ms);
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(caught, "boom");
}

TEST(MessageLoopConcurrency, PostFromManyThreadsWakesTheWaiter) {
  auto& q = MessageQueue::Current();
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      for (int k = 0; k < 100; ++k) q.Post([&] { ++ran; });
    });
  const auto deadline = Clock::now() + 5s;
  while (ran < 400 && Clock::now() < deadline) q.WaitAndProcess(Clock::now() + 1s);
  for (auto& t : posters) t.join();
  q.ProcessMessages();
  EXPECT_EQ(ran, 400);
}

}  // namespace
}  // namespace ps5x::platform

// Per-thread message queues, timers, synchronised calls and Delay.
//
// Every thread that needs timers or posted calls has one MessageQueue, made on
// first use by MessageQueue::Current(). A Timer belongs to the queue of the
// thread that created it, and its handler only ever runs on that thread, from
// inside ProcessMessages() (or a wait that processes messages: Delay, the HTTP
// client's wait, the main loop). Posted calls may come from any thread.
//
// One thread is the main thread: the one that called SetMainThread() (the
// program's main(), a test's body). Synchronize() runs a call there and blocks
// the calling thread until it has run; an exception raised by the call travels
// back to the caller.
//
// Re-entrancy: a handler may create, enable, disable or destroy timers and may
// process messages again itself (a timer handler that raises an event blocks in
// Synchronize, for example). A timer never fires twice within one pass of
// ProcessMessages, so a handler that re-enables itself cannot loop forever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace ps5x::platform {

using Clock = std::chrono::steady_clock;

class Timer;

class MessageQueue {
 public:
  // The calling thread's queue (created on first use, lives as long as the thread).
  static MessageQueue& Current();

  // Queues a call to run on this queue's thread. Any thread may post.
  void Post(std::function<void()> call);

  // Runs the calls posted so far and the timers that are due, once.
  // Answers true when anything ran. Only the owning thread calls it.
  bool ProcessMessages();

  // Waits until a call is posted, a timer is due or the deadline passes
  // (whichever comes first), then processes messages once. Never spins.
  void WaitAndProcess(Clock::time_point deadline);

  // Time until the earliest enabled timer is due (zero when overdue), or
  // Clock::duration::max() when no timer is enabled. Owning thread only.
  Clock::duration TimeToNextTimer() const;

  // Called (on the posting thread) after every Post: lets a thread that waits
  // in another poll loop (the HTTP client's) wake up. Owning thread sets it.
  void SetWakeHook(std::function<void()> hook);

 private:
  friend class Timer;
  MessageQueue() = default;
  void Register(Timer* t);
  void Unregister(Timer* t);

  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;  // guarded by mutex_
  std::atomic<bool> has_posted_{false};       // set with posted_, cleared when taken
  std::function<void()> wake_hook_;           // guarded by mutex_

  // Owning thread only.
  std::vector<Timer*> timers_;
  uint64_t pass_ = 0;
};

// A timer in the manner of the original platform's: disabled or enabled, with
// an interval in milliseconds; while enabled it fires every interval, measured
// from when it was enabled or last fired. An interval of 0 never fires.
// Changing the interval or enabling restarts the count. Owning thread only.
class Timer {
 public:
  explicit Timer(std::function<void()> handler = {}, uint32_t intervalMs = 1000);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  void SetInterval(uint32_t ms);
  uint32_t Interval() const { return interval_ms_; }
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  // Disable and enable again: the count starts afresh.
  void Restart() { SetEnabled(false); SetEnabled(true); }

 private:
  friend class MessageQueue;
  MessageQueue* queue_;
  std::function<void()> handler_;
  uint32_t interval_ms_;
  bool enabled_ = false;
  Clock::time_point due_{};
  uint64_t fired_in_pass_ = 0;
};

// Marks the calling thread as the main thread.
void SetMainThread();
bool IsMainThread();
MessageQueue& MainQueue();

// Runs call on the main thread and waits for it. On the main thread itself it
// runs at once. An exception raised by call is rethrown here.
void Synchronize(const std::function<void()>& call);

// Waits ms milliseconds on the monotonic clock while processing the calling
// thread's messages, so its timers keep firing. Waits the full time.
void Delay(uint32_t ms);

}  // namespace ps5x::platform

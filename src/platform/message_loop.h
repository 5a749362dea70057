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
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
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

  // Where an exception raised by a posted call or a timer handler goes. Unset
  // (the default), it leaves ProcessMessages and the calls taken in the same
  // pass but not yet run are lost. Set, each call and handler is caught on its
  // own, handed here, and processing goes on. Owning thread only.
  void SetExceptionHandler(std::function<void(std::exception_ptr)> handler);

 private:
  friend class Timer;
  MessageQueue() = default;
  void Register(Timer* t);
  void Unregister(Timer* t);

  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;                   // guarded by mutex_
  std::atomic<bool> has_posted_{false};                        // set with posted_, cleared when taken
  std::function<void()> wake_hook_;                            // guarded by mutex_
  std::function<void(std::exception_ptr)> exception_handler_;  // owning thread only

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
  void Restart() {
    SetEnabled(false);
    SetEnabled(true);
  }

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
//
// While a MainLoop object exists, a call from another thread is accepted only
// while that loop is running or closing; made before it runs or after it has
// stopped, Synchronize throws SynchronizeError at once, and a call still
// waiting when the loop stops is failed with SynchronizeError, so a caller
// never runs on its own thread by mistake nor waits forever. Without a
// MainLoop object (tests and tools that pump the main queue themselves) the
// call is posted to the main queue, or runs in place when no thread has been
// made the main thread.
void Synchronize(const std::function<void()>& call);

// A synchronised call that could not be served by the main loop.
class SynchronizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The main thread's loop as an object its program owns: it runs the main
// queue's calls and timers until Quit, and it decides whether synchronised
// calls from other threads are accepted (see Synchronize).
//
// States, in order, never going back:
//   kNotStarted  made; Synchronize from other threads fails
//   kRunning     Run() is serving the queue
//   kClosing     BeginClosing(): the program is shutting down; calls are
//                still accepted and served by Run() or ServeUntil()
//   kStopped     Stop() or the destructor: every waiting call fails
// Run() returning (after Quit) does not by itself stop the loop: the owner's
// shutdown keeps serving it with ServeUntil() until its threads have ended,
// then stops it.
//
// Threading: made, run, served and stopped on one thread, which becomes the
// main thread. Quit and the state queries may be used from any thread.
// Only one MainLoop may exist at a time.
class MainLoop {
 public:
  enum class State { kNotStarted, kRunning, kClosing, kStopped };

  MainLoop();
  ~MainLoop();  // Stop()
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Serves the main queue until Quit; answers Quit's status. An exception
  // that escapes a handler goes to the exception handler and the loop goes
  // on. Run may be entered only once.
  int Run();
  // Makes Run return after the current pass. Any thread.
  void Quit(int status = 0);
  bool QuitRequested() const { return quit_.load(); }

  // The program has begun to close (kClosing). Any thread.
  void BeginClosing();
  bool Closing() const { return CurrentState() == State::kClosing; }
  State CurrentState() const;

  // Serves the queue until done() holds (checked at least every pollMs) or
  // deadline passes; answers done(). For the shutdown, after Run returned.
  bool ServeUntil(const std::function<bool()>& done, Clock::time_point deadline, int pollMs = 10);

  // Fails every waiting synchronised call and refuses new ones (kStopped).
  void Stop();

  // Where exceptions of handlers go (the application's handler). Unset, they
  // are written to standard error.
  void SetExceptionHandler(std::function<void(std::exception_ptr)> handler);

 private:
  std::atomic<bool> quit_{false};
  std::atomic<int> status_{0};
  bool ran_ = false;
  std::function<void(std::exception_ptr)> exception_handler_;
};

// Waits ms milliseconds on the monotonic clock while processing the calling
// thread's messages, so its timers keep firing. Waits the full time.
void Delay(uint32_t ms);

}  // namespace ps5x::platform

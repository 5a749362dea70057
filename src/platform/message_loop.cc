#include "platform/message_loop.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>

namespace ps5x::platform {

MessageQueue& MessageQueue::Current() {
  // Ends with its thread; every Timer of the thread has gone by then, since
  // timers live in objects of that thread's own body.
  thread_local MessageQueue queue;
  return queue;
}

void MessageQueue::Post(std::function<void()> call) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(call));
    has_posted_.store(true, std::memory_order_release);
    hook = wake_hook_;
  }
  posted_cv_.notify_one();
  if (hook) hook();
}

void MessageQueue::SetWakeHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  wake_hook_ = std::move(hook);
}

void MessageQueue::SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  exception_handler_ = std::move(handler);
}

void MessageQueue::Register(Timer* t) { timers_.push_back(t); }

void MessageQueue::Unregister(Timer* t) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end());
}

bool MessageQueue::ProcessMessages() {
  bool ran = false;
  // Posted calls: take only those present now, so a call that posts again
  // does not keep this pass going.
  // Checked without building anything first: a machine thread processes its
  // messages after every statement, and almost always finds none.
  if (has_posted_.load(std::memory_order_acquire)) {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(posted_);
      has_posted_.store(false, std::memory_order_relaxed);
    }
    for (auto& c : calls) {
      ran = true;
      if (!exception_handler_) {
        c();
        continue;
      }
      try {
        c();
      } catch (...) {
        exception_handler_(std::current_exception());
      }
    }
  }
  if (timers_.empty()) return ran;

  // Due timers. A handler may add or remove timers, so after each one the
  // scan restarts from the head; timers already fired in this pass are skipped.
  const uint64_t pass = ++pass_;
  for (;;) {
    const auto now = Clock::now();
    Timer* due = nullptr;
    for (Timer* t : timers_) {
      if (t->enabled_ && t->interval_ms_ > 0 && t->fired_in_pass_ != pass && t->due_ <= now) {
        due = t;
        break;
      }
    }
    if (!due) break;
    due->fired_in_pass_ = pass;
    due->due_ = now + std::chrono::milliseconds(due->interval_ms_);
    ran = true;
    if (due->handler_) {
      auto handler = due->handler_;  // the handler may destroy its timer
      if (!exception_handler_) {
        handler();
        continue;
      }
      try {
        handler();
      } catch (...) {
        exception_handler_(std::current_exception());
      }
    }
  }
  return ran;
}

Clock::duration MessageQueue::TimeToNextTimer() const {
  auto best = Clock::duration::max();
  const auto now = Clock::now();
  for (const Timer* t : timers_) {
    if (!t->enabled_ || t->interval_ms_ == 0) continue;
    auto left = t->due_ <= now ? Clock::duration::zero() : t->due_ - now;
    best = std::min(best, left);
  }
  return best;
}

void MessageQueue::WaitAndProcess(Clock::time_point deadline) {
  auto toTimer = TimeToNextTimer();
  if (toTimer != Clock::duration::max()) deadline = std::min(deadline, Clock::now() + toTimer);
  {
    std::unique_lock lock(mutex_);
    posted_cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); });
  }
  ProcessMessages();
}

Timer::Timer(std::function<void()> handler, uint32_t intervalMs)
    : queue_(&MessageQueue::Current()), handler_(std::move(handler)), interval_ms_(intervalMs) {
  queue_->Register(this);
}

Timer::~Timer() { queue_->Unregister(this); }

void Timer::SetInterval(uint32_t ms) {
  interval_ms_ = ms;
  if (enabled_) due_ = Clock::now() + std::chrono::milliseconds(ms);
}

void Timer::SetEnabled(bool on) {
  if (on && !enabled_) due_ = Clock::now() + std::chrono::milliseconds(interval_ms_);
  enabled_ = on;
}

namespace {
std::atomic<MessageQueue*> g_main_queue{nullptr};
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void SetMainThread() {
  g_main_queue = &MessageQueue::Current();
  g_main_thread = std::this_thread::get_id();
}

bool IsMainThread() { return g_main_thread.load() == std::this_thread::get_id(); }

MessageQueue& MainQueue() {
  MessageQueue* q = g_main_queue.load();
  return q ? *q : MessageQueue::Current();
}

namespace {

// One synchronised call waiting for the main loop. Shared by the caller, the
// posted call and the loop's list of waiting calls, so whichever of them is
// last frees it.
struct PendingCall {
  enum class Status { kWaiting, kRunning, kDone, kFailed };
  std::mutex mutex;
  std::condition_variable cv;
  Status status = Status::kWaiting;  // guarded by mutex
  std::exception_ptr error;          // guarded by mutex
};

// The state of the MainLoop object, kept outside it: a machine thread left
// behind after the shutdown deadline may still call Synchronize after the
// object is gone, and must then find "stopped", not freed memory.
struct LoopRegistry {
  std::mutex mutex;
  bool exists = false;                                   // guarded by mutex
  MainLoop::State state = MainLoop::State::kNotStarted;  // guarded by mutex
  std::vector<std::shared_ptr<PendingCall>> waiting;     // guarded by mutex
};

LoopRegistry& Registry() {
  static LoopRegistry* registry = new LoopRegistry;  // never freed, see above
  return *registry;
}

// The caller is woken after the lock is released, so it does not wake only to
// wait for the lock again (a second wake-up per call on the main thread's
// busiest path). The one who calls this holds a reference to p.
void FinishCall(PendingCall& p, PendingCall::Status status, std::exception_ptr error) {
  {
    std::lock_guard lock(p.mutex);
    p.status = status;
    p.error = std::move(error);
  }
  p.cv.notify_all();
}

// A synchronised call through the MainLoop object (registry locked by the
// caller's check, released here before waiting).
void SynchronizeThroughLoop(const std::function<void()>& call, std::unique_lock<std::mutex> registryLock) {
  LoopRegistry& r = Registry();
  if (r.state == MainLoop::State::kNotStarted)
    throw SynchronizeError("synchronised call made before the main loop runs");
  if (r.state == MainLoop::State::kStopped)
    throw SynchronizeError("synchronised call made after the main loop stopped");
  auto pending = std::make_shared<PendingCall>();
  r.waiting.push_back(pending);
  registryLock.unlock();

  MainQueue().Post([pending, &call] {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->status != PendingCall::Status::kWaiting) return;  // failed by Stop: the caller is gone
      pending->status = PendingCall::Status::kRunning;
    }
    std::exception_ptr error;
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    {
      LoopRegistry& reg = Registry();
      std::lock_guard lock(reg.mutex);
      std::erase(reg.waiting, pending);
    }
    FinishCall(*pending, PendingCall::Status::kDone, std::move(error));
  });

  std::exception_ptr error;
  {
    std::unique_lock lock(pending->mutex);
    pending->cv.wait(lock, [&] {
      return pending->status == PendingCall::Status::kDone || pending->status == PendingCall::Status::kFailed;
    });
    error = pending->error;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

void Synchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return;
  }
  {
    std::unique_lock lock(Registry().mutex);
    if (Registry().exists) {
      SynchronizeThroughLoop(call, std::move(lock));
      return;
    }
  }
  // Without a main thread (a tool that runs no loop) the call runs in place.
  if (g_main_queue.load() == nullptr) {
    call();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  MainQueue().Post([&] {
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    // Notify under the lock: the caller's cv lives on its stack and may be
    // gone as soon as it sees done.
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  if (error) std::rethrow_exception(error);
}

// ---- MainLoop ------------------------------------------------------------

MainLoop::MainLoop() {
  SetMainThread();
  std::lock_guard lock(Registry().mutex);
  // Invariant: one MainLoop at a time; it owns the main thread's queue.
  assert(!Registry().exists);
  Registry().exists = true;
  Registry().state = State::kNotStarted;
}

MainLoop::~MainLoop() {
  Stop();
  MessageQueue::Current().SetExceptionHandler({});
  std::lock_guard lock(Registry().mutex);
  Registry().exists = false;
  // Until a new MainLoop is made, synchronised calls keep failing: the
  // program that owned this loop is past its end.
}

MainLoop::State MainLoop::CurrentState() const {
  std::lock_guard lock(Registry().mutex);
  return Registry().state;
}

void MainLoop::SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  exception_handler_ = std::move(handler);
}

namespace {
void WriteUnhandled(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "unhandled exception in a main-thread handler: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "unhandled exception in a main-thread handler\n");
  }
}
}  // namespace

int MainLoop::Run() {
  assert(IsMainThread() && !ran_);
  ran_ = true;
  {
    std::lock_guard lock(Registry().mutex);
    if (Registry().state == State::kNotStarted) Registry().state = State::kRunning;
  }
  auto& queue = MessageQueue::Current();
  queue.SetExceptionHandler([this](std::exception_ptr e) {
    if (exception_handler_)
      exception_handler_(e);
    else
      WriteUnhandled(e);
  });
  while (!quit_.load()) queue.WaitAndProcess(Clock::now() + std::chrono::seconds(1));
  return status_.load();
}

void MainLoop::Quit(int status) {
  status_ = status;
  quit_ = true;
  MainQueue().Post([] {});  // wakes the loop's wait
}

void MainLoop::BeginClosing() {
  std::lock_guard lock(Registry().mutex);
  if (Registry().state != State::kStopped) Registry().state = State::kClosing;
}

bool MainLoop::ServeUntil(const std::function<bool()>& done, Clock::time_point deadline, int pollMs) {
  auto& queue = MessageQueue::Current();
  queue.ProcessMessages();
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    queue.WaitAndProcess(std::min(deadline, now + std::chrono::milliseconds(pollMs)));
  }
  return true;
}

void MainLoop::Stop() {
  std::vector<std::shared_ptr<PendingCall>> waiting;
  {
    std::lock_guard lock(Registry().mutex);
    Registry().state = State::kStopped;
    waiting.swap(Registry().waiting);
  }
  for (auto& p : waiting) {
    {
      // Checked and failed in one step: a call being served right now is
      // left to finish.
      std::lock_guard lock(p->mutex);
      if (p->status != PendingCall::Status::kWaiting) continue;
      p->status = PendingCall::Status::kFailed;
      p->error = std::make_exception_ptr(SynchronizeError("the main loop stopped before serving the call"));
    }
    p->cv.notify_all();
  }
}

void Delay(uint32_t ms) {
  auto& q = MessageQueue::Current();
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  q.ProcessMessages();
  while (Clock::now() < deadline) q.WaitAndProcess(deadline);
}

}  // namespace ps5x::platform

#include "platform/message_loop.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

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
      c();
      ran = true;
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
      handler();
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

void Synchronize(const std::function<void()>& call) {
  // Without a main thread (a tool that runs no loop) the call runs in place.
  if (IsMainThread() || g_main_queue.load() == nullptr) {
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

void Delay(uint32_t ms) {
  auto& q = MessageQueue::Current();
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  q.ProcessMessages();
  while (Clock::now() < deadline) q.WaitAndProcess(deadline);
}

}  // namespace ps5x::platform

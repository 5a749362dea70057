// What a thread of this process is blocked in, as Linux shows it in
// /proc/self/task/TID/syscall: for tests that must act only once another
// thread waits (a listener in its poll, a client in its long wait), instead
// of sleeping for a while and hoping it does.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <ios>
#include <optional>
#include <string>

namespace ps5x::test {

// The calling thread's id, for BlockedIn.
inline pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system call thread tid of this process is blocked in, with its six
// arguments; nothing while it runs or when it is gone.
struct BlockedCall {
  long number = -1;
  std::array<unsigned long, 6> args{};
};
inline std::optional<BlockedCall> BlockedIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  BlockedCall call;
  if (!(in >> call.number) || call.number < 0) return std::nullopt;
  for (unsigned long& a : call.args) in >> std::hex >> a;
  if (!in) return std::nullopt;
  return call;
}

// Whether thread tid is blocked in poll(2) or ppoll(2) with a time-out of at
// least atLeastMs (a negative time-out, none, counts as the longest).
inline bool BlockedInPoll(pid_t tid, long atLeastMs = 0) {
  const std::optional<BlockedCall> call = BlockedIn(tid);
  if (!call) return false;
  if (call->number == SYS_poll) {
    const int timeout = static_cast<int>(call->args[2]);
    return timeout < 0 || timeout >= atLeastMs;
  }
  if (call->number == SYS_ppoll) {
    // The time-out is a timespec in this process, on the waiting thread's
    // stack, which stays in place while the thread waits.
    const auto* limit = reinterpret_cast<const timespec*>(call->args[2]);
    return limit == nullptr || limit->tv_sec * 1000 + limit->tv_nsec / 1000000 >= atLeastMs;
  }
  return false;
}

}  // namespace ps5x::test

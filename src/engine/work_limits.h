// Bounds on the work one statement may do: the size of the values it builds,
// and the machine's abort request seen from deep inside an evaluation.
//
// A statement either finishes or fails; it never takes its thread or the
// process with it. Two kinds of failure are raised from wherever they arise
// and caught where the statement is run (and by nobody in between):
// - EValueTooLarge: a value would pass kMaxValueSize;
// - EAborted: the machine was asked to abort while a loop of the built-in
//   functions (or a long preparation) was still running.
// std::bad_alloc is treated the same way by the statement runner.
//
// The abort request reaches code that has no machine at hand (the built-in
// functions run inside the repository's Evaluate) through the calling
// thread: a machine thread installs an AbortScope for its item's Aborted flag
// for as long as it runs. On a thread without one, nothing is ever aborted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/limits.h"
#include "engine/shared_text.h"

namespace ps5x::engine {

// A value would have passed kMaxValueSize.
class EValueTooLarge : public std::length_error {
 public:
  EValueTooLarge() : std::length_error("value larger than the engine's bound") {}
};

// The machine has been asked to abort.
class EAborted : public std::runtime_error {
 public:
  EAborted() : std::runtime_error("machine aborted") {}
};

// The bound in force: kMaxValueSize, unless a ScopedValueBound has lowered it.
size_t ValueBound();

// Throws EValueTooLarge when a value of `size` bytes would pass the bound.
inline void CheckValueSize(size_t size) {
  if (size > ValueBound()) throw EValueTooLarge();
}

// Lowers the value bound of the whole process while it lives, so that tests
// and fuzzing meet the bound without building values of hundreds of MiB.
// Scopes nest (made and ended on one thread, in order); it never raises the
// bound above kMaxValueSize. Not for the product itself.
class ScopedValueBound {
 public:
  explicit ScopedValueBound(size_t bound);
  ~ScopedValueBound();
  ScopedValueBound(const ScopedValueBound&) = delete;
  ScopedValueBound& operator=(const ScopedValueBound&) = delete;

 private:
  size_t outer_;
};

// acc += more, refused (EValueTooLarge, acc unchanged) when the result would
// pass the bound.
inline void AppendValue(std::string& acc, std::string_view more) {
  CheckValueSize(acc.size() + more.size());
  acc.append(more);
}
inline void AppendValue(SharedText& acc, std::string_view more) {
  CheckValueSize(acc.size() + more.size());
  acc.Append(more);
}

// Makes an abort request visible to PollAbortRequest on the calling thread
// while the scope lives (scopes nest; the innermost one counts).
class AbortScope {
 public:
  // The request is the flag: set once, never cleared.
  explicit AbortScope(const std::atomic<bool>& request);
  // A request that counts as made after `polls` polls: a deterministic bound
  // on the work of one input for fuzzing and tests.
  explicit AbortScope(int64_t polls);
  ~AbortScope();
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

  bool Requested();
  // The counted form also counts work that never polls (see ChargeWork).
  void Charge(int64_t units);

 private:
  const std::atomic<bool>* flag_ = nullptr;
  int64_t polls_left_ = 0;
  AbortScope* outer_;
};

// True when the calling thread's abort request has been made.
bool AbortRequested();
// Work that runs without polling (an evaluation, an element the store makes)
// counts against a counted request, so that the bound on one fuzz input holds
// however the work is made up; past it, EAborted. A machine's request (a
// flag) is not affected: an abort never lands in the middle of such work.
void ChargeWork(int64_t units = 1);
// Throws EAborted when it has.
inline void PollAbortRequest() {
  if (AbortRequested()) throw EAborted();
}

}  // namespace ps5x::engine

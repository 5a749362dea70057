#include "engine/work_limits.h"

#include <algorithm>
#include <cassert>

namespace ps5x::engine {

namespace {
thread_local AbortScope* t_scope = nullptr;
std::atomic<size_t> g_value_bound{kMaxValueSize};
}  // namespace

size_t ValueBound() { return g_value_bound.load(std::memory_order_relaxed); }

ScopedValueBound::ScopedValueBound(size_t bound) : outer_(ValueBound()) {
  g_value_bound = std::min(bound, kMaxValueSize);
}

ScopedValueBound::~ScopedValueBound() { g_value_bound = outer_; }

AbortScope::AbortScope(const std::atomic<bool>& request) : flag_(&request), outer_(t_scope) { t_scope = this; }

AbortScope::AbortScope(int64_t polls) : polls_left_(polls), outer_(t_scope) { t_scope = this; }

AbortScope::~AbortScope() {
  // Invariant: scopes end in the reverse order of their start, on their thread.
  assert(t_scope == this);
  t_scope = outer_;
}

bool AbortScope::Requested() {
  if (flag_) return flag_->load(std::memory_order_relaxed);
  return --polls_left_ < 0;
}

void AbortScope::Charge(int64_t units) {
  if (flag_) return;
  polls_left_ -= units;
  if (polls_left_ < 0) throw EAborted();
}

bool AbortRequested() { return t_scope && t_scope->Requested(); }

void ChargeWork(int64_t units) {
  if (t_scope) t_scope->Charge(units);
}

}  // namespace ps5x::engine

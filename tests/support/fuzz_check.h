// The invariant check of the fuzz targets: a property that does not hold for
// an input ends the run at once with a message, so that libFuzzer (or the
// corpus replay of ./dev test) stops on that input and keeps it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ps5x::test {

inline void FuzzCheck(bool ok, const char* what = "a fuzz target's invariant") {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace ps5x::test

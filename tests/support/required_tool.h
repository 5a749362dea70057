// Tests that need a program ./dev test installs (zenity, yad, lhasa, ...).
// Outside ./dev test a developer without the program may skip such a test;
// under ./dev test, which sets PS5X_REQUIRE_TOOLS=1 after installing them, a
// missing program is a failure that names it, never a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace ps5x::test {

// Whether every tool ./dev test installs must be there (PS5X_REQUIRE_TOOLS=1).
inline bool ToolsRequired() {
  const char* v = std::getenv("PS5X_REQUIRE_TOOLS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace ps5x::test

// In a test body or SetUp: unless present, fails (under ./dev test) or skips
// the test, naming the tool.
#define PS5X_NEED_TOOL(present, tool)                                                     \
  do {                                                                                    \
    if (!(present)) {                                                                     \
      if (::ps5x::test::ToolsRequired())                                                  \
        FAIL() << (tool) << " is not installed (./dev test installs it; see ./dev deps)"; \
      GTEST_SKIP() << (tool) << " is not installed";                                      \
    }                                                                                     \
  } while (0)

// Tests that need a program ./dev test installs (zenity, yad, lhasa, ...).
// Outside ./dev test a developer without the program may skip such a test;
// under ./dev test, which sets PS5X_REQUIRE_TOOLS=1 after installing them, a
// missing program is a failure that names it, never a skip.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace ps5x::test {

// Whether every tool ./dev test installs must be there (PS5X_REQUIRE_TOOLS=1).
inline bool ToolsRequired() {
  const char* v = std::getenv("PS5X_REQUIRE_TOOLS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// A tool a test cannot do without (a validator, a packaging tool): its path
// on PATH; "" after a test failure that names it, whether or not ./dev test
// runs the test (such a test never skips).
inline std::string RequiredTool(const std::string& name) {
  std::string path = platform::FindExecutable(name);
  if (path.empty()) ADD_FAILURE() << "the tool \"" << name << "\" is not installed (./dev deps installs it)";
  return path;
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

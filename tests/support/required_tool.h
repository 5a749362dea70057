// A test that needs a program installed on the machine (a validator, a
// packaging tool) fails with the program's name when it is missing: it never
// skips, so a machine without it cannot pass for one that checked. ./dev deps
// installs every such program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace ps5x::test {

// The program's path on PATH; "" after a test failure that names it.
inline std::string RequiredTool(const std::string& name) {
  std::string path = platform::FindExecutable(name);
  if (path.empty()) ADD_FAILURE() << "the tool \"" << name << "\" is not installed (./dev deps installs it)";
  return path;
}

}  // namespace ps5x::test

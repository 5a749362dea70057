// Helpers for tests that set up a desktop in temporary folders: environment
// variables put back when the test ends, small files, executables on PATH.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"

namespace ps5x::test {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file, making its folders.
inline void WriteText(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void WriteExecutable(const std::string& path, const std::string& script = "#!/bin/sh\nexit 0\n") {
  WriteText(path, script);
  ::chmod(path.c_str(), 0755);
}

}  // namespace ps5x::test

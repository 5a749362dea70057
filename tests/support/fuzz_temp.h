// A private temporary folder for a fuzz target's files, made once per
// process and removed at exit: in memory (/dev/shm) where there is one, so
// the settings' fsync costs nothing, else under $TMPDIR or /tmp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ps5x::test {

inline const std::string& FuzzFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string pattern = base + "/ps5x-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    static struct Cleanup {
      std::string path;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } cleanup{pattern};
    return pattern;
  }();
  return folder;
}

}  // namespace ps5x::test

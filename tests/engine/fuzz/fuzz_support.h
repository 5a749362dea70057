// What the engine's fuzz targets share: a repository over a temporary program
// folder that lives as long as the process (READ( and FILEDATE( look there;
// nothing writes outside it), and the bounds that keep every input fast and
// deterministic: an abort request that counts as made after a fixed amount of
// work (polls, evaluations and array elements made: so FOR( over two billion
// passes and a[1000000] end early), and a low value bound (so doubling a text
// ends at a few hundred KiB, not at 512 MiB).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/machine_repository.h"
#include "engine/work_limits.h"

namespace ps5x::engine::fuzz {

inline constexpr int64_t kPollBudget = 5000;
inline constexpr size_t kValueBound = size_t(256) << 10;

// The program folder of the fuzz process, made once, removed at exit.
inline const std::string& Folder() {
  static const std::string folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ps5x-fuzz-XXXXXX").string();
    std::string made = std::string(::mkdtemp(tmpl.data())) + "/";
    static const std::string toRemove = made;
    std::atexit([] { std::filesystem::remove_all(toRemove); });
    return made;
  }();
  return folder;
}

inline TMachineRepository& Repository() {
  static TMachineRepository repo(Folder());
  return repo;
}

// The bounds of one input; made at the start of each run.
struct InputBounds {
  AbortScope abort{kPollBudget};
  ScopedValueBound values{kValueBound};
};

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace ps5x::engine::fuzz

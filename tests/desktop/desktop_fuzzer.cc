// Fuzz target for the desktop's association files: ./dev fuzz runs it under
// libFuzzer, ./dev test replays its corpus (corpus/desktop_fuzzer).
//
// Input: byte 0 picks the target; the rest is the data.
//   0  the data as mimeapps.list and as a desktop entry (parsers only)
//   1  the data up to its first NUL as mimeapps.list, the rest as the
//      desktop entry "x.desktop", in a private XDG tree: the default browser
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/desktop_apps.h"
#include "support/fuzz_check.h"
#include "support/fuzz_temp.h"

using namespace ps5x;

namespace {

using ps5x::test::FuzzCheck;

void Parsers(std::string_view data) {
  for (const std::string& id : desktop::MimeappsEntries(data, "Default Applications", "text/html"))
    FuzzCheck(!id.empty() && id.find(';') == std::string::npos);
  desktop::DesktopEntry e = desktop::ParseDesktopEntry(data);
  desktop::ExecProgram(e.exec);
}

void Lookup(std::string_view data) {
  static const std::string root = [] {
    const std::string r = test::FuzzFolder();
    std::filesystem::create_directories(r + "/share/applications");
    std::filesystem::create_directories(r + "/config");
    ::setenv("XDG_CONFIG_HOME", (r + "/config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (r + "/none").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r + "/none").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (r + "/share").c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    return r;
  }();
  const size_t nul = data.find('\0');
  std::string_view list = data.substr(0, nul);
  std::string_view entry = nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
  std::ofstream(root + "/config/mimeapps.list", std::ios::binary | std::ios::trunc)
      .write(list.data(), std::streamsize(list.size()));
  std::ofstream(root + "/share/applications/x.desktop", std::ios::binary | std::ios::trunc)
      .write(entry.data(), std::streamsize(entry.size()));
  std::string exe = desktop::DefaultWebBrowser();
  FuzzCheck(exe.empty() || exe[0] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] % 2 == 0)
    Parsers(data);
  else
    Lookup(data);
  return 0;
}

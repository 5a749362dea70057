// The command line of ps5x:
//
//   ps5x [--folder DIR] [--vendor URL] [-c] [--help] [--version] [--about]
//        [--port N] [--watch-hour SECONDS]
//   ps5x [--vendor URL] --diagnose [--browser-test]
//
// The arguments as given are kept: a process started by the executable swap
// gets exactly the arguments of the one before, so --folder and --vendor hold
// across it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::shell {

inline constexpr const char* kProductName = "Pellar Scout";
// "Version " and the product's version (the build's one version number).
extern const char* const kVersionText;
// The running program's version (the same number): an executable update
// must be newer.
extern const char* const kProgramVersion;

struct CommandLine {
  std::string folder;      // the program's folder; empty: the executable's
  std::string vendor;      // the vendor's address for this run; empty: the settings'
  bool configure = false;  // -c
  uint16_t port = 0;       // --port: only this port; 0: the usual choice
  uint32_t watchHour = 0;  // --watch-hour: seconds an hour of watched searches lasts; 0: a real hour
  bool help = false;
  bool version = false;
  bool about = false;                  // --about: the About box (the tray's first item)
  bool diagnose = false;               // --diagnose: the system and connection tests
  bool browserTest = false;            // --browser-test: with --diagnose, the browser test too
  std::vector<std::string> arguments;  // everything after the program's name
};

// The usage text (ends with a line feed).
std::string UsageText();

// Parses argv[1..]. On a usage error answers nullopt with the problem in
// *error (the caller prints it and the usage on standard error, exit 2).
std::optional<CommandLine> ParseCommandLine(int argc, const char* const* argv, std::string* error);

}  // namespace ps5x::shell

// ps5x-run: runs a script as one machine, for people who write scripts.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/script_runner.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr const char* kUsage =
    "Usage: ps5x-run [--folder DIR] [--trace] [--events] [--timeout SECONDS]\n"
    "                [--var NAME=VALUE]... (SCRIPT-FILE | -e TEXT)\n"
    "\n"
    "Runs the script as one machine through the scheduler, the main loop and the\n"
    "resource repository of the product, with DIR (default: the current folder) as\n"
    "the program's folder: THREAD, CALL, LOAD, SAVE, WRITE and READ( resolve\n"
    "against it, and its .pak archives hold the resources.\n"
    "\n"
    "  --folder DIR      the program's folder\n"
    "  --trace           switch tracing on from the first statement\n"
    "  --events          write every event other than Output to standard error as\n"
    "                    PARENT.ID>>> TYPE (MESSAGE)\n"
    "  --timeout SECONDS abort all machines after that many seconds; a machine that\n"
    "                    has not ended 5 seconds later is left behind\n"
    "  --var NAME=VALUE  set a variable in the machine's own scope before it starts\n"
    "  -e TEXT           run TEXT instead of a script file\n"
    "\n"
    "Standard output receives what a browser would receive for a page: every\n"
    "Output of the machine and of its child machines, each followed by CR LF.\n"
    "Exit status: 0 when the machine ended with Done, 3 when it was aborted,\n"
    "2 for a usage error, 1 when the script file cannot be read or the folder does\n"
    "not exist.\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "ps5x-run: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ps5x::engine::ScriptRunOptions options;
  std::string file;
  bool haveText = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--folder") {
      const char* v = next("DIR");
      if (!v) return Usage("--folder needs a folder");
      options.folder = v;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--events") {
      options.events = true;
    } else if (arg == "--timeout") {
      const char* v = next("SECONDS");
      const int32_t s = v ? ps5x::platform::ToInteger(v, -1) : -1;
      if (s <= 0) return Usage("--timeout needs a positive number of seconds");
      options.timeoutSeconds = s;
    } else if (arg == "--var") {
      const char* v = next("NAME=VALUE");
      const std::string pair = v ? v : "";
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) return Usage("--var needs NAME=VALUE");
      options.vars.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "-e") {
      const char* v = next("TEXT");
      if (!v || haveText || !file.empty()) return Usage("-e needs one TEXT and no script file");
      options.script = v;
      haveText = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      if (haveText || !file.empty()) return Usage("one script only");
      file = arg;
    }
  }
  if (!haveText && file.empty()) return Usage("no script given");
  if (!options.folder.empty() && !ps5x::platform::FolderExists(options.folder)) {
    std::cerr << "ps5x-run: no such folder: " << options.folder << "\n";
    return 1;
  }
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "ps5x-run: cannot read " << file << "\n";
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    options.script = text.str();
  }
  std::cout.sync_with_stdio(false);
  return ps5x::engine::RunScript(options, std::cout, std::cerr);
}

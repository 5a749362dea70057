// Runs a script file as ps5x-run does (RunScript, every event on standard
// error), with the process's address space limited to its size at start plus
// a given number of MiB, so that memory runs out inside the script's
// statements. For the out-of-memory tests (work_limits_test.cc).
//
//   oom_script_runner MIB SCRIPT-FILE
// Exit status: RunScript's (0 Done, 3 Aborted); 2 for bad arguments.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/script_runner.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const long mib = std::atol(argv[1]);
  std::ifstream in(argv[2], std::ios::binary);
  if (mib <= 0 || !in) return 2;
  std::ostringstream text;
  text << in.rdbuf();

  ps5x::engine::ScriptRunOptions options;
  options.script = text.str();
  options.events = true;
  options.folder = std::string(argv[2]).substr(0, std::string(argv[2]).rfind('/') + 1);

  // Size of the address space now (first field of statm, in pages).
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(mib) << 20);
  const rlimit as{limit, limit};
  if (::setrlimit(RLIMIT_AS, &as) != 0) return 2;
  return ps5x::engine::RunScript(options, std::cout, std::cerr);
}

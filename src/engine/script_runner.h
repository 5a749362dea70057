// Runs one script as a machine through the real scheduler, main loop and
// repository, the way a page's machine runs, and writes what a browser would
// receive. The engine behind the ps5x-run tool.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace ps5x::engine {

struct ScriptRunOptions {
  std::string folder;                                      // program folder; "" = current folder
  bool trace = false;                                      // TRACE ON from the start
  bool events = false;                                     // every non-Output event to the log stream
  int timeoutSeconds = 0;                                  // 0 = none; then AbortAll
  std::vector<std::pair<std::string, std::string>> vars;  // set in the machine's own scope
  std::string script;                                      // the script text
};

// Exit status of a run.
inline constexpr int kRunDone = 0;
inline constexpr int kRunAborted = 3;

// Runs on the calling thread, which becomes the main thread. "Output" events
// of the machine and its children go to out, each followed by CR LF; with
// options.events every other event goes to log as
// "<parent>.<id>>>> <type> (<message>)". "Halt" with "all" and "Shutdown"
// abort every machine, as the program does.
int RunScript(const ScriptRunOptions& options, std::ostream& out, std::ostream& log);

}  // namespace ps5x::engine

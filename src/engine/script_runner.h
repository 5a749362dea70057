// Runs one script as a machine through the real scheduler, main loop and
// repository, the way a page's machine runs, and writes what a browser would
// receive. The engine behind the ps5x-run tool, and the tool's command line.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace ps5x::engine {

struct ScriptRunOptions {
  std::string folder;                                     // program folder; "" = current folder
  bool trace = false;                                     // TRACE ON from the start
  bool events = false;                                    // every non-Output event to the log stream
  int timeoutSeconds = 0;                                 // 0 = none; then AbortAll
  std::vector<std::pair<std::string, std::string>> vars;  // set in the machine's own scope
  std::string script;                                     // the script text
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

// ---- ps5x-run -------------------------------------------------------------------

// The tool's usage text (ends with a line feed).
std::string ScriptRunUsage();

// ps5x-run with its arguments (after the program's name): parses them into
// ScriptRunOptions, reads the script file, and runs it with RunScript (out:
// the page's output; err: the events and the tool's messages). Exit status:
// RunScript's, 2 for a usage error, 1 when the script file cannot be read or
// the folder does not exist; --help prints the usage on out and answers 0.
int RunScriptTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ps5x::engine

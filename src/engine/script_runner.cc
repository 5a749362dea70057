#include "engine/script_runner.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "engine/events.h"
#include "engine/limits.h"
#include "engine/pellar_machine.h"
#include "platform/message_loop.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::engine {

namespace {

// How often the runner looks at its time-out while it waits for events.
constexpr std::chrono::milliseconds kRunnerPoll{100};

std::string FolderWithSlash(std::string folder) {
  if (folder.empty()) return platform::CurrentFolder();
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

int RunScript(const ScriptRunOptions& options, std::ostream& out, std::ostream& log) {
  platform::SetMainThread();
  const std::string folder = FolderWithSlash(options.folder);
  TPellarMachine scheduler(folder);
  scheduler.Repository().SetBasePath(folder);
  scheduler.TraceOn = options.trace;

  auto item = scheduler.NewItem();
  const int32_t id = item->Id;
  item->Priority = true;  // started like a page machine
  item->Script = platform::SplitLines(options.script);
  for (const auto& [name, value] : options.vars) scheduler.Repository().SetVariable(id, -1, name, value);

  int status = -1;
  scheduler.OnEvent = [&](TMachineThread& sender, const std::string& type, const std::string& message) {
    const TMachineItem& it = sender.Item();
    if (type == events::kOutput) {
      out << message << "\r\n";
      out.flush();
    } else if (options.events) {
      log << events::LogLine(it.ParentId, it.Id, type, message) << "\n";
      log.flush();
    }
    if ((type == events::kHalt && platform::SameText(message, events::kHaltAll)) || type == events::kShutdown)
      scheduler.AbortAll();
    if (it.Id == id && events::IsEndEvent(type)) status = type == events::kDone ? kRunDone : kRunAborted;
  };
  scheduler.Enqueue(std::move(item));
  scheduler.Schedule();  // the first tick at once: a page's machine starts without waiting

  auto& queue = platform::MessageQueue::Current();
  const auto start = platform::Clock::now();
  std::optional<platform::Clock::time_point> abortedAt;
  while (status < 0 || !scheduler.Idle()) {
    queue.WaitAndProcess(platform::Clock::now() + kRunnerPoll);
    const auto now = platform::Clock::now();
    if (!abortedAt && options.timeoutSeconds > 0 && now - start >= std::chrono::seconds(options.timeoutSeconds)) {
      abortedAt = now;
      scheduler.AbortAll();
      scheduler.ClearQueues();  // nothing new starts once the run is given up
    }
    if (abortedAt && now - *abortedAt >= kAbortGrace) {
      // A machine that does not look at its abort request (a long SLEEP, a
      // wait for a child) would keep the tool alive: leave without it. The
      // machines still use this scheduler, so nothing is torn down.
      out.flush();
      log << "ps5x-run: machines did not end after the time-out; leaving them\n";
      log.flush();
      std::fflush(nullptr);
      std::_Exit(kRunAborted);
    }
  }
  TMachineThread::WaitForAllThreads(kThreadEndWait);
  return status;
}

std::string ScriptRunUsage() {
  return "Usage: ps5x-run [--folder DIR] [--trace] [--events] [--timeout SECONDS]\n"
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
}

int RunScriptTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto usage = [&](const std::string& problem) {
    if (!problem.empty()) err << "ps5x-run: " << problem << "\n";
    err << ScriptRunUsage();
    return 2;
  };
  ScriptRunOptions options;
  std::string file;
  bool haveText = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The option's value, or nullptr when the arguments end.
    auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      out << ScriptRunUsage();
      return 0;
    } else if (arg == "--folder") {
      const std::string* v = next();
      if (!v) return usage("--folder needs a folder");
      options.folder = *v;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--events") {
      options.events = true;
    } else if (arg == "--timeout") {
      const std::string* v = next();
      const int32_t s = v ? platform::ToInteger(*v, -1) : -1;
      if (s <= 0) return usage("--timeout needs a positive number of seconds");
      options.timeoutSeconds = s;
    } else if (arg == "--var") {
      const std::string* v = next();
      const std::string pair = v ? *v : "";
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) return usage("--var needs NAME=VALUE");
      options.vars.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "-e") {
      const std::string* v = next();
      if (!v || haveText || !file.empty()) return usage("-e needs one TEXT and no script file");
      options.script = *v;
      haveText = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage("unknown option " + arg);
    } else {
      if (haveText || !file.empty()) return usage("one script only");
      file = arg;
    }
  }
  if (!haveText && file.empty()) return usage("no script given");
  if (!options.folder.empty() && !platform::FolderExists(options.folder)) {
    err << "ps5x-run: no such folder: " << options.folder << "\n";
    return 1;
  }
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      err << "ps5x-run: cannot read " << file << "\n";
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    options.script = text.str();
  }
  return RunScript(options, out, err);
}

}  // namespace ps5x::engine

#include "engine/script_runner.h"

#include <unistd.h>

#include <climits>
#include <ostream>

#include "engine/pellar_machine.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace ps5x::engine {

namespace {

std::string FolderWithSlash(std::string folder) {
  if (folder.empty()) {
    char buf[PATH_MAX];
    folder = getcwd(buf, sizeof buf) ? buf : ".";
  }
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
    if (type == "Output") {
      out << message << "\r\n";
      out.flush();
    } else if (options.events) {
      log << it.ParentId << "." << it.Id << ">>> " << type << " (" << message << ")\n";
      log.flush();
    }
    if ((type == "Halt" && platform::SameText(message, "all")) || type == "Shutdown") scheduler.AbortAll();
    if (it.Id == id && (type == "Done" || type == "Aborted")) status = type == "Done" ? kRunDone : kRunAborted;
  };
  scheduler.Enqueue(std::move(item));
  scheduler.Schedule();  // the first tick at once: a page's machine starts without waiting

  auto& queue = platform::MessageQueue::Current();
  const auto start = platform::Clock::now();
  bool timedOut = false;
  while (status < 0 || !scheduler.Idle()) {
    queue.WaitAndProcess(platform::Clock::now() + std::chrono::milliseconds(100));
    if (!timedOut && options.timeoutSeconds > 0 &&
        platform::Clock::now() - start >= std::chrono::seconds(options.timeoutSeconds)) {
      timedOut = true;
      scheduler.AbortAll();
      scheduler.ClearQueues();  // nothing new starts once the run is given up
    }
  }
  TMachineThread::WaitForAllThreads(10000);
  return status;
}

}  // namespace ps5x::engine

#include "engine/script_runner.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>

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

}  // namespace ps5x::engine

// Runs a script as one machine on a real machine thread and collects its
// events in order. The calling (test) thread acts as the main thread: it
// processes the synchronised event calls until the machine has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/machine_repository.h"
#include "engine/machine_thread.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace ps5x::engine::testing {

struct Event {
  std::string type;
  std::string message;
  bool operator==(const Event&) const = default;
};

struct RunOptions {
  int32_t id = 1;
  int32_t parentId = -1;
  bool trace = false;
  bool allowThreads = false;
  // Called on the main thread for every event, before it is recorded.
  std::function<void(TMachineThread&, const Event&)> onEvent;
  // When above 0: the machine is asked to abort once this much time has
  // passed (a runaway loop then ends at its next statement).
  int abortAfterMs = 0;
  // The machine is asked to abort before its thread starts: its preparation
  // finds the request at its first look, however fast the machine is.
  bool abortAtStart = false;
};

inline std::vector<Event> RunMachine(TMachineRepository& repo, const std::string& script, RunOptions options = {}) {
  platform::SetMainThread();
  auto item = std::make_unique<TMachineItem>();
  item->Id = options.id;
  item->ParentId = options.parentId;
  item->Repository = &repo;
  item->AllowThreads = options.allowThreads;
  item->Script = platform::SplitLines(script);
  std::vector<Event> events;
  bool ended = false;
  auto* thread = new TMachineThread(std::move(item));
  thread->TraceOn = options.trace;
  thread->OnMachineEvent = [&](TMachineThread& sender, const std::string& type, const std::string& message) {
    Event e{type, message};
    if (options.onEvent) options.onEvent(sender, e);
    events.push_back(e);
    if (type == "Done" || type == "Aborted") ended = true;
  };
  if (options.abortAtStart) thread->Item().Aborted = true;
  thread->Resume();
  auto& queue = platform::MessageQueue::Current();
  const auto deadline = platform::Clock::now() + std::chrono::seconds(120);
  const auto abortAt = platform::Clock::now() + std::chrono::milliseconds(options.abortAfterMs);
  while (!ended && platform::Clock::now() < deadline) {
    queue.WaitAndProcess(platform::Clock::now() + std::chrono::milliseconds(options.abortAfterMs > 0 ? 10 : 1000));
    // The thread cannot end before its "Done" or "Aborted" has been received
    // here, so it is still alive while ended is false.
    if (!ended && options.abortAfterMs > 0 && platform::Clock::now() >= abortAt) thread->Item().Aborted = true;
  }
  TMachineThread::WaitForAllThreads(10000);
  return events;
}

// Script text from its lines, each followed by CR LF.
inline std::string Script(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The events of one type, in order.
inline std::vector<std::string> Messages(const std::vector<Event>& events, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.type == type) out.push_back(e.message);
  return out;
}

}  // namespace ps5x::engine::testing

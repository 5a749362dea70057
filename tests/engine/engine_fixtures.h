// Small fixtures for engine tests: a temporary program folder with archives,
// and a scheduler driven by hand on the test's (main) thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/compress.h"
#include "engine/pellar_machine.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace ps5x::engine::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ps5x-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    path_ += '/';
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }  // ends with "/"

  // Adds entries (name, content) to archive (relative to the folder).
  void AddEntries(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& entries,
                  int32_t key = archive::kProgramKey) const {
    archive::TCompress c(key);
    for (const auto& [name, content] : entries) {
      if (std::filesystem::exists(path_ + archive)) c.DeleteEntries(path_ + archive, {name});
      c.AddStreamEntry(path_ + archive, content, archive::kMethodLh5, name);
    }
  }
  void WriteFile(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path_ + relative).parent_path());
    std::ofstream(path_ + relative, std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& relative) const {
    std::ifstream in(path_ + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

// Processes the main thread's messages until done() holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  auto& queue = platform::MessageQueue::Current();
  const auto deadline = platform::Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (platform::Clock::now() >= deadline) return false;
    queue.WaitAndProcess(platform::Clock::now() + std::chrono::milliseconds(5));
  }
  return true;
}

// A scheduler whose tick is off; the test calls Schedule() itself.
class SchedulerTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::unique_ptr<TPellarMachine> pm;
  std::vector<TMachineEventItem> events;

  void SetUp() override {
    platform::SetMainThread();
    pm = std::make_unique<TPellarMachine>(folder.path());
    pm->SetTickEnabled(false);
  }
  void TearDown() override {
    pm->ClearQueues();
    pm->AbortAll();
    PumpUntil([&] { return pm->Idle(); });
    TMachineThread::WaitForAllThreads(10000);
  }
  // Queues a machine running script; returns its Id.
  int32_t Start(const std::string& script, bool priority = false, bool background = false) {
    auto item = pm->NewItem();
    const int32_t id = item->Id;
    item->Script = platform::SplitLines(script);
    item->Priority = priority;
    item->Background = background;
    pm->Enqueue(std::move(item));
    return id;
  }
  void Collect() {
    for (auto& e : pm->TakeEvents()) events.push_back(std::move(e));
  }
  std::vector<int32_t> IdsOf(const std::string& type) {
    Collect();
    std::vector<int32_t> ids;
    for (const auto& e : events)
      if (e.EventType == type) ids.push_back(e.MachineId);
    return ids;
  }
  std::vector<std::string> MessagesOf(const std::string& type) {
    Collect();
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.EventType == type) out.push_back(e.EventMessage);
    return out;
  }
  // Ticks and processes events until nothing is queued or running.
  bool RunUntilIdle(int timeoutMs = 20000) {
    return PumpUntil(
        [&] {
          pm->Schedule();
          return pm->Idle();
        },
        timeoutMs);
  }
};

}  // namespace ps5x::engine::testing

#include "shell/search_watcher.h"

#include <algorithm>
#include <vector>

#include "engine/events.h"
#include "platform/log.h"
#include "platform/text.h"
#include "shell/program_files.h"

namespace ps5x::shell {

namespace {

constexpr std::string_view kNewsWord = "watch";

std::vector<std::string> TabFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = text.find('\t', at);
    fields.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

}  // namespace

uint32_t WatchCheckMs(uint32_t hourSeconds) {
  const uint64_t ms = uint64_t(hourSeconds) * 1000 / 60;
  return uint32_t(std::clamp<uint64_t>(ms, kWatchMinCheckMs, kWatchCheckMs));
}

std::optional<WatchNews> ParseWatchNews(const std::string& message) {
  const std::vector<std::string> f = TabFields(message);
  if (f.size() != 5 || f[0] != kNewsWord) return std::nullopt;
  WatchNews news;
  news.count = platform::ToInteger(f[1], 0);
  news.what = f[2];
  news.where = f[3];
  news.path = f[4];
  // Only a page of the program's own opens from a notification.
  if (news.count <= 0 || !news.path.starts_with("/html/") || news.path.find("//") != std::string::npos)
    return std::nullopt;
  return news;
}

std::string WatchNewsText(const WatchNews& news) {
  return std::to_string(news.count) + (news.count == 1 ? " new job for " : " new jobs for ") + news.what + " in " +
         news.where;
}

SearchWatcher::SearchWatcher(engine::TPellarMachine& machine, std::string programFolder, uint32_t hourSeconds,
                             std::function<void(engine::TMachineItem&)> prepare,
                             std::function<void(const WatchNews&)> news)
    : machine_(machine),
      program_folder_(std::move(programFolder)),
      hour_seconds_(hourSeconds),
      prepare_(std::move(prepare)),
      news_(std::move(news)),
      timer_([this] { Check(); }, WatchCheckMs(hourSeconds)) {}

SearchWatcher::~SearchWatcher() { timer_.SetEnabled(false); }

void SearchWatcher::SetEnabled(bool on) {
  timer_.SetEnabled(on);
  // The first look comes at once: a search that became due while the
  // program was not running runs now, not a check period later.
  if (on) Check();
}

void SearchWatcher::Check() {
  if (running_id_ != 0) return;
  auto item = machine_.NewItem();
  item->Background = true;
  item->Script = platform::SplitLines(machine_.Repository().LoadText(program_folder_ + kWatchScript));
  if (item->Script.empty()) return;  // content without watching
  running_id_ = item->Id;
  machine_.Repository().SetVariable(item->Id, -1, "wnow", std::to_string(int64_t(Now())));
  machine_.Repository().SetVariable(item->Id, -1, "whour", std::to_string(hour_seconds_));
  if (prepare_) prepare_(*item);
  machine_.Enqueue(std::move(item));
}

void SearchWatcher::TakeEvents(std::deque<engine::TMachineEventItem>& events) {
  if (running_id_ == 0) return;
  std::deque<engine::TMachineEventItem> rest;
  for (auto& e : events) {
    const int32_t run = running_id_;
    if (run == 0 || (e.MachineId != run && e.ParentId != run)) {
      rest.push_back(std::move(e));
      continue;
    }
    if (e.MachineId != run) continue;  // the run's sources: their rows go nowhere
    if (e.EventType == engine::events::kSyntaxError)
      platform::Log(engine::events::LogLine(e.ParentId, e.MachineId, e.EventType, e.EventMessage));
    if (e.EventType == engine::events::kNotify) {
      if (auto news = ParseWatchNews(e.EventMessage)) {
        platform::Log("Watched search: " + WatchNewsText(*news));
        if (news_) news_(*news);
      }
    } else if (engine::events::IsEndEvent(e.EventType)) {
      running_id_ = 0;
    }
  }
  events.swap(rest);
}

}  // namespace ps5x::shell

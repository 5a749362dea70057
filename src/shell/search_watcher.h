// SearchWatcher: runs the user's watched searches in the background while
// the program runs, and turns what a run found into news for the user.
//
// A main-loop timer looks every CheckMs whether a background run may start:
// only while none runs (at most one background search at a time). It then
// starts the script ws\watch.ws as a machine of its own with Background set
// (engine: it takes no ordinary slot and starts only while no other machine
// waits, so a page the user opened is never delayed by it), giving it
//   wnow   the time as seconds since 1970
//   whour  the seconds of an hour of the intervals (HourSeconds)
// The script decides which watched search is due (most overdue first) and
// ends at once when none is; the search's state lives in the user's archive
// beside the saved searches (see the script). Keeping the choice in the
// script keeps the archive's layout in one place.
//
// The watcher takes the events of its machine and of that machine's
// children out of the event stream before the page sessions see them (they
// belong to no page): the end of the run, and a "Notify" whose message is
//   "watch" TAB count TAB what TAB where TAB path of the results page
// which becomes a WatchNews. Every other event of the run is dropped.
//
// Threading: main thread only (the timer and TakeEvents run there).
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/pellar_machine.h"
#include "platform/message_loop.h"

namespace ps5x::shell {

// How often the watcher looks for a due search, and the hour of the
// intervals; both shorter with --watch-hour (tests).
inline constexpr uint32_t kWatchCheckMs = 60'000;
inline constexpr uint32_t kWatchHourSeconds = 3600;
// The shortest check period whatever the hour (the scheduler's pace).
inline constexpr uint32_t kWatchMinCheckMs = 200;

// The check period for an hour of hourSeconds: a sixtieth of it (a minute
// for a real hour), between kWatchMinCheckMs and kWatchCheckMs.
uint32_t WatchCheckMs(uint32_t hourSeconds);

// What a background run found.
struct WatchNews {
  int count = 0;      // postings new in this run
  std::string what;   // the search's words (Windows-1252, as saved)
  std::string where;  // its place, or "any place"
  std::string path;   // its results page, "/html/..."
};

// The "Notify" message of ws\watch.ws read; nullopt for any other text.
std::optional<WatchNews> ParseWatchNews(const std::string& message);

// "N new jobs for WHAT in WHERE" ("1 new job ...").
std::string WatchNewsText(const WatchNews& news);

class SearchWatcher {
 public:
  // prepare: gives a new machine what every machine of the program gets
  // (the proxy variables); news: a run found new postings.
  SearchWatcher(engine::TPellarMachine& machine, std::string programFolder, uint32_t hourSeconds,
                std::function<void(engine::TMachineItem&)> prepare, std::function<void(const WatchNews&)> news);
  ~SearchWatcher();
  SearchWatcher(const SearchWatcher&) = delete;
  SearchWatcher& operator=(const SearchWatcher&) = delete;

  // Starts (true) or stops the checks. A run already started goes on.
  void SetEnabled(bool on);
  // Moves the events of the running background search out of events and
  // acts on them; the rest stays, in its order.
  void TakeEvents(std::deque<engine::TMachineEventItem>& events);
  // The time source (seconds since 1970); tests may set their own.
  std::function<std::time_t()> Now = [] { return std::time(nullptr); };
  bool Running() const { return running_id_ != 0; }

 private:
  void Check();

  engine::TPellarMachine& machine_;
  const std::string program_folder_;
  const uint32_t hour_seconds_;
  std::function<void(engine::TMachineItem&)> prepare_;
  std::function<void(const WatchNews&)> news_;
  int32_t running_id_ = 0;  // the background run's machine, 0 when none
  platform::Timer timer_;
};

}  // namespace ps5x::shell

// The tray icon's menu and the signals behind it, in one table.
//
// The running program takes its menu's actions as signals, whoever sends
// them: the tray's items (yad runs each item's command), a user's kill, a
// service manager. SIGUSR1 is Configuration (the dialog opens in the running
// process, as the menu item did; a second `ps5x -c` would only meet the
// single-instance rule), SIGHUP is Restart (the browser interface opens
// again, the process stays), SIGINT and SIGTERM are Close (the shutdown
// sequence). About runs `ps5x --about`, a process of its own. Without a tray
// the same actions are there: `ps5x --about`, `ps5x -c` before a start, and
// the signals.
//
// However many signals come, each action runs one at a time: a request while
// it runs is remembered once and runs when the current run has ended
// (CoalescedAction), and a signal whose action is already waiting on the
// main loop is not queued again.
//
// Threading: pure data and functions, any thread; a CoalescedAction belongs
// to one thread (the main thread).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray.h"

namespace ps5x::shell {

// The main form's menu actions that a signal stands for.
enum class MenuAction { kConfiguration, kRestart, kClose };
inline constexpr size_t kMenuActionCount = 3;

struct ProgramSignal {
  int signal;
  const char* name;  // as kill takes it ("kill -HUP")
  MenuAction action;
  const char* menuLabel;  // the tray's item that sends it; nullptr: none
};

// In the menu's order; the tray's items follow it.
inline constexpr ProgramSignal kProgramSignals[] = {
    {SIGUSR1, "USR1", MenuAction::kConfiguration, "Configuration..."},
    {SIGHUP, "HUP", MenuAction::kRestart, "Restart Pellar Scout"},
    {SIGTERM, "TERM", MenuAction::kClose, "Close Pellar Scout"},
    {SIGINT, "INT", MenuAction::kClose, nullptr},
};

inline constexpr const char* kAboutLabel = "About Pellar Scout...";
inline constexpr const char* kAboutOption = "--about";

// The action a signal of the table stands for.
std::optional<MenuAction> ActionOfSignal(int signal);
// The signals the program watches (every signal of the table).
std::vector<int> WatchedSignals();

// The tray's menu for the program at executable, running as pid: About
// (executable --about), then one item per signal of the table that has a
// label, sending that signal to pid with kill.
std::vector<desktop::TrayMenuItem> TrayMenu(const std::string& executable, pid_t pid);

// An action that never runs inside itself. Its run may process the main
// loop's messages (a modal dialog, a Delay), through which another request
// can come: that request is remembered, once however many come, and the
// action runs once more when the current run ends.
class CoalescedAction {
 public:
  explicit CoalescedAction(std::function<void()> action) : action_(std::move(action)) {}
  CoalescedAction(const CoalescedAction&) = delete;
  CoalescedAction& operator=(const CoalescedAction&) = delete;

  void Request();
  bool Running() const { return running_; }

 private:
  std::function<void()> action_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace ps5x::shell

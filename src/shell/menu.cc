#include "shell/menu.h"

#include <string>

namespace ps5x::shell {

std::optional<MenuAction> ActionOfSignal(int signal) {
  for (const ProgramSignal& s : kProgramSignals)
    if (s.signal == signal) return s.action;
  return std::nullopt;
}

std::vector<int> WatchedSignals() {
  std::vector<int> out;
  for (const ProgramSignal& s : kProgramSignals) out.push_back(s.signal);
  return out;
}

std::vector<desktop::TrayMenuItem> TrayMenu(const std::string& executable, pid_t pid) {
  std::vector<desktop::TrayMenuItem> menu = {{kAboutLabel, {executable, kAboutOption}}};
  for (const ProgramSignal& s : kProgramSignals) {
    if (!s.menuLabel) continue;
    menu.push_back({s.menuLabel, {"kill", std::string("-") + s.name, std::to_string(pid)}});
  }
  return menu;
}

void CoalescedAction::Request() {
  if (running_) {
    again_ = true;
    return;
  }
  running_ = true;
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{running_};
  do {
    again_ = false;
    action_();
  } while (again_);
}

}  // namespace ps5x::shell

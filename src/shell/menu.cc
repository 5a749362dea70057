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

}  // namespace ps5x::shell

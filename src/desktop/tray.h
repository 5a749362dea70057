// The notification-area icon and its menu: yad's notification mode, started
// when a display is present and yad is installed; nothing otherwise (the
// same four actions are always there without it: `ps5x --version`,
// `ps5x -c`, SIGHUP and SIGTERM).
//
// Menu, in order: "About Pellar Scout..." (runs `ps5x --about`),
// "Configuration..." (sends the running program SIGUSR1: the dialog opens in
// that process, as the menu item did; a second `ps5x -c` would only meet the
// single-instance rule), "Restart Pellar Scout" (SIGHUP), "Close Pellar
// Scout" (SIGTERM). yad runs each
// item's command itself, split into words without a shell, so the menu
// holds only the program's own path and its process id. A left click does
// nothing (the original icon ignored every mouse action but the menu's).
//
// Threading: main thread; the icon lives until the object goes (the
// shutdown sequence removes it first).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ps5x::desktop {

inline constexpr const char* kTrayTip = "Pellar Scout";

// yad's arguments (after its path) for the icon of the program at
// executable, running as pid.
std::vector<std::string> YadNotificationArgs(const std::string& executable, pid_t pid, const std::string& icon);

class TrayIcon {
 public:
  // Shows the icon when a display is present and yad is installed (yadPath
  // empty: looked up on PATH); nullptr otherwise.
  static std::unique_ptr<TrayIcon> Show(const std::string& executable, pid_t pid, const std::string& icon = "",
                                        std::string yadPath = "");
  ~TrayIcon();  // removes the icon (ends yad)
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  explicit TrayIcon(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace ps5x::desktop

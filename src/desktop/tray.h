// The notification-area icon and its menu: yad's notification mode, started
// when a display is present and yad is installed; nothing otherwise.
//
// The menu is the caller's: each item is a label and the command yad runs
// when it is picked, as words. yad splits a command into words itself,
// without a shell; every word that holds more than letters, digits and
// "-_./,:=+@%" is put in single quotes for that split, so a word arrives as
// it was given. "|" and "!" separate yad's items and labels and cannot be
// quoted: an item whose label or words hold one is left out of the menu. A
// left click does nothing (only the menu acts).
//
// Threading: main thread; the icon lives until the object goes (the
// shutdown sequence removes it first).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::desktop {

struct TrayMenuItem {
  std::string label;
  std::vector<std::string> command;  // the program first, then its arguments
};

// yad's arguments (after its path) for an icon with this tip and menu.
std::vector<std::string> YadNotificationArgs(const std::vector<TrayMenuItem>& menu, std::string_view tip,
                                             const std::string& icon);

class TrayIcon {
 public:
  // Shows the icon when a display is present and yad is installed (yadPath
  // empty: looked up on PATH); nullptr otherwise.
  static std::unique_ptr<TrayIcon> Show(const std::vector<TrayMenuItem>& menu, std::string_view tip,
                                        const std::string& icon = "", std::string yadPath = "");
  ~TrayIcon();  // removes the icon (ends yad)
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  explicit TrayIcon(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace ps5x::desktop

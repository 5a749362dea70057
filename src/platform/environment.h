// What the user's session tells a program through its environment: the home
// folder, the XDG base directories, the runtime folder, and whether there is
// a display. Every part of the program asks here, so the rules are written
// once:
//
// - The home folder is $HOME when it is set and not empty, else the home of
//   the user's passwd entry, else "" (never a shared folder such as /tmp,
//   where another user could have put files for us to read).
// - $XDG_CONFIG_HOME and $XDG_DATA_HOME count only when absolute; otherwise
//   they are ~/.config and ~/.local/share. The lists $XDG_CONFIG_DIRS and
//   $XDG_DATA_DIRS keep only their absolute entries; unset or empty, they are
//   /etc/xdg and /usr/local/share:/usr/share.
// - A display is there when DISPLAY (X11) or WAYLAND_DISPLAY names one.
//
// Threading: any thread; the environment is read at each call (the program
// never changes its own environment after start; tests do, between calls).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ps5x::platform {

std::string HomeFolder();
std::string ConfigHome();
std::string DataHome();
std::vector<std::string> ConfigDirs();
std::vector<std::string> DataDirs();
// $XDG_RUNTIME_DIR when set and not empty.
std::optional<std::string> RuntimeDir();
// The names of $XDG_CURRENT_DESKTOP ("GNOME", "ubuntu:GNOME"), in order.
std::vector<std::string> CurrentDesktops();

bool DisplayPresent();

}  // namespace ps5x::platform

// The desktop's choice of applications (freedesktop.org MIME application
// associations), in place of the file-type associations of the platform the
// design was written for: which program opens web pages.
//
// DefaultWebBrowser() follows the MIME applications lookup:
// - the mimeapps.list files, in order: $XDG_CONFIG_HOME (~/.config),
//   each folder of $XDG_CONFIG_DIRS (/etc/xdg), then the applications folder
//   of $XDG_DATA_HOME (~/.local/share) and of each $XDG_DATA_DIRS folder
//   (/usr/local/share, /usr/share), by the rules of platform/environment.h;
//   in each place "DESKTOP-mimeapps.list"
//   for each name of $XDG_CURRENT_DESKTOP (lower case) comes before
//   "mimeapps.list";
// - for the MIME types text/html, then x-scheme-handler/http: the first
//   desktop file of the "[Default Applications]" entries that is installed;
//   failing that, the first of the "[Added Associations]" entries, and then of
//   the "[MIME Cache]" of the applications folders' mimeinfo.cache;
// - a desktop file id ("vendor-app.desktop") is looked up in each
//   applications folder, also as "vendor/app.desktop"; an entry that is
//   Hidden, or whose TryExec program is not there, does not count;
// - the program is the first word of the entry's Exec line (after "env" and
//   its NAME=value words), resolved on PATH (FindExecutable).
// Answers the executable's path, or "" when no browser is found.
//
// Threading: any thread; reads files only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ps5x::desktop {

std::string DefaultWebBrowser();

// The desktop file ids that the given section of a mimeapps.list (or
// mimeinfo.cache) text lists for a MIME type, in order ("a.desktop;b.desktop;").
std::vector<std::string> MimeappsEntries(std::string_view text, std::string_view section, std::string_view mimeType);

// What a desktop entry says about starting its program.
struct DesktopEntry {
  bool found = false;             // a "[Desktop Entry]" group was there
  bool hidden = false;            // Hidden=true: counts as deleted
  std::string tryExec;            // TryExec, unquoted
  std::vector<std::string> exec;  // the Exec line split into its arguments
};
DesktopEntry ParseDesktopEntry(std::string_view text);

// The program an Exec line starts: the first argument, after "env" and its
// NAME=value words. Empty when there is none.
std::string ExecProgram(const std::vector<std::string>& exec);

}  // namespace ps5x::desktop

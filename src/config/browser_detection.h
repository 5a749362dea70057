// The functions of the Preferences unit that find browsers and read and
// write their proxy configuration, in their Linux forms:
//
// - The design's two known browsers are the two engines users run today:
//   the Netscape row is Mozilla Firefox (its profile's prefs.js holds the
//   same user_pref lines), the Internet Explorer row is Chromium or Google
//   Chrome, whose proxy is the desktop's system proxy.
// - FindAssociatedExe(extension):
//     "htm": the first entry of $BROWSER (its first word) when it names an
//            executable, else the desktop's default web browser;
//     "xbm": Firefox: the default browser when it is Firefox, else the first
//            of firefox, firefox-esr on PATH;
//     "its": Chromium / Chrome: the default browser when it is one, else the
//            first of chromium, chromium-browser, google-chrome,
//            google-chrome-stable on PATH;
//   each an executable path, "" when not installed (any other extension: "").
// - ReadExplorerSetting / WriteExplorerSetting: the desktop's system proxy
//   (desktop/system_proxy.h) seen as the three values of the old key:
//   "ProxyEnable" (an integer: 1 when the mode is 'manual'), "ProxyServer"
//   ("host:port", a string) and "ProxyOverride" (the ignore-hosts joined by
//   ",", a string). Type "string" reads the two strings ("" for the integer,
//   which a string read cannot take); "boolean" reads "ProxyEnable" as "true"
//   or "false" ("false" for the others); other types and names read "".
//   Writes of type "string" set "ProxyServer" or "ProxyOverride" (split at
//   "," into the list, blanks trimmed, empty entries dropped); others write
//   nothing, and nothing is written when the proxy comes from the environment.
// - ReadNetscapePref / WriteNetscapePref: prefs.js of Firefox's default
//   profile (FirefoxPrefsPath), with the line algorithms of firefox_prefs.h.
//   A missing profile or file reads "" and writes nothing; a write replaces
//   the file atomically and keeps its mode. A value holding a line break is
//   not written (it would split the preference line).
// Types are compared without case. Failures are never reported.
//
// Threading: main thread only.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ps5x::config {

// The two browsers the program knows, in place of the design's Netscape
// Communicator and Internet Explorer: every name and mark by which the
// program finds, names or closes them.
struct KnownBrowser {
  // In the system check's lines ("> Mozilla Firefox is detected").
  std::string_view name;
  // Its radio button in the Preferences dialog.
  std::string_view caption;
  // Looked for in an upper-cased executable path (where the design looked
  // for "NETSCAPE.EXE" and "IEXPLORE.EXE").
  std::string_view exeMark;
  // Looked for in window titles (where the design looked for "Netscape" and
  // "Microsoft"): a browser window's title ends with the browser's name,
  // "... - Mozilla Firefox", "... - Chromium", "... - Google Chrome".
  std::string_view windowMark;
  // Its program names, looked up on PATH in this order.
  std::span<const std::string_view> programs;
};
inline constexpr std::string_view kFirefoxPrograms[] = {"firefox", "firefox-esr"};
inline constexpr std::string_view kChromePrograms[] = {"chromium", "chromium-browser", "google-chrome",
                                                       "google-chrome-stable"};
// The design's "Netscape" row.
inline constexpr KnownBrowser kNetscape = {"Mozilla Firefox", "Mozilla Firefox", "FIREFOX", "Firefox",
                                           kFirefoxPrograms};
// The design's "Microsoft" (Internet Explorer) row.
inline constexpr KnownBrowser kExplorer = {"Chromium/Chrome", "Chromium or Google Chrome", "CHROM", "Chrom",
                                           kChromePrograms};

std::string FindAssociatedExe(std::string_view extension);

std::string ReadExplorerSetting(std::string_view name, std::string_view type);
void WriteExplorerSetting(std::string_view name, std::string_view value, std::string_view type);

std::string ReadNetscapePref(std::string_view name, std::string_view type);
void WriteNetscapePref(std::string_view name, std::string_view value, std::string_view type);

// prefs.js of Firefox's default profile, through $HOME/.mozilla/firefox/
// profiles.ini; "" when there is no profile.
std::string FirefoxPrefsPath();

}  // namespace ps5x::config

// Tps5xPreferences: the live connection and browser settings and the
// operations on the user's browsers and windows that read and change them.
//
// The program's settings are the twelve values of ConnectionSettings, as the
// Preferences dialog's controls hold them. Every other part reads these live
// values, never the settings file: the proxy handed to each machine, the
// browser that OpenURL starts, the diagnostics. The dialog models (enabled
// states, button actions) and the start-up connection check build on this
// class; the front ends only show and edit Settings.
//
// Threading: main thread only (the dialogs, the shell's handlers and the
// diagnostics all run there). Nothing here is shared with machine threads:
// they receive copies of the proxy values as variables.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "config/settings_store.h"

namespace ps5x::config {

// The twelve values saved under kSettingsKey, in the order they are saved.
// Defaults are the dialog's initial state.
struct ConnectionSettings {
  bool useModem = true;     // "A standard modem"
  bool useNetwork = false;  // "A corporate network or other means"
  bool useProxy = false;    // "Use a proxy server"
  std::string proxyAddress;
  std::string proxyPort;                  // as typed, never checked
  bool useProxyAuthentification = false;  // advanced dialog
  std::string proxyUsername;
  std::string proxyPassword;  // never in the settings file or a log line
  bool useNetscape = false;   // Mozilla Firefox on Linux
  bool useMicrosoft = false;  // Chromium / Google Chrome on Linux
  bool useBrowserAt = true;   // "The browser located at:"
  std::string BrowserAtPath;
};

// Sets a radio button as the dialog's controls do: checking one button of
// a group (useModem/useNetwork; useNetscape/useMicrosoft/useBrowserAt)
// unchecks the others of its group; unchecking touches only that button.
void SetRadio(ConnectionSettings& s, bool ConnectionSettings::*button, bool checked);

// Addresses of the vendor's test document (two hosts), help page and update
// source. Read from kSettingsKey ("testURL", "testURL2", "helpURL",
// "updateURL") with defaults for real use, or, for one run, derived from
// `ps5x --vendor URL` (URL + "/test.txt" twice, URL + "/help", URL + "/update/").
struct VendorAddresses {
  std::string testURL;
  std::string testURL2;
  std::string helpURL;
  std::string updateURL;

  // Defaults for real use: two public connectivity-check documents whose
  // text holds "success", the shipped help page (a path on the program's
  // own server, see HelpAddress) and no update source until a release
  // server exists.
  static constexpr std::string_view kDefaultTestURL = "http://detectportal.firefox.com/success.txt";
  static constexpr std::string_view kDefaultTestURL2 = "http://captive.apple.com/hotspot-detect.html";
  static constexpr std::string_view kDefaultHelpURL = "/html/help.html";
  static constexpr std::string_view kDefaultUpdateURL = "";

  static VendorAddresses FromSettings(const SettingsStore& store);
  static VendorAddresses FromVendor(std::string_view vendorUrl);

  // helpURL as a full address: as it is when it names a scheme ("http://..."),
  // else a path on the program's own server ("http://HOST:PORT" + helpURL).
  std::string HelpAddress(std::string_view serverHost, std::string_view serverPort) const;
};

class Tps5xPreferences {
 public:
  explicit Tps5xPreferences(SettingsStore& store);

  ConnectionSettings Settings;  // the live settings

  // Enabled states that guessSettings sets (a browser that is not installed
  // cannot be chosen). The dialog's other enabled states come from its model.
  bool NetscapeEnabled = false;
  bool MicrosoftEnabled = false;

  // Filled by guessSettings, kept for the life of the process.
  std::string DefaultBrowserExe;
  std::string NetscapeExe;  // Firefox, when installed
  std::string ExplorerExe;  // Chromium or Google Chrome, when installed

  // The twelve values to and from the settings store (the password through
  // the secret store). Store errors are never reported.
  void saveSettings();
  void loadSettings();

  // Detection, bypass and browser control (browser_detection.h gives the
  // Linux forms of the two browsers). doBypass closes a running Firefox and
  // waits 5 s (Delay, so the main loop keeps running) before it rewrites
  // prefs.js, since Firefox writes its preferences back when it ends.
  void guessSettings();
  bool doBypass();
  // Starts the selected browser with url as its single argument (no shell);
  // true when it started. The process id is kept in LastOpenedProcess.
  bool OpenURL(const std::string& url);
  pid_t LastOpenedProcess = 0;
  // Top-level windows whose title (79 bytes at most) contains text and, when
  // second is not empty, also second (case-sensitive). isWindow compares
  // titles, as killWindow does. No display: no windows.
  bool isWindow(std::string_view text, std::string_view second = {});
  // Asks each such window to close; does not wait for them to go.
  void killWindow(std::string_view text, std::string_view second = {});

  SettingsStore& Store() { return store_; }

 private:
  SettingsStore& store_;
};

}  // namespace ps5x::config

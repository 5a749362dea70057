#include "config/preferences.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "config/browser_detection.h"
#include "desktop/x11_windows.h"
#include "platform/message_loop.h"
#include "platform/network_state.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ps5x::config {

namespace {

using platform::LowerCase;
using platform::Pos;
using platform::UpperCase;

using Button = bool ConnectionSettings::*;
constexpr Button kConnectionGroup[] = {&ConnectionSettings::useModem, &ConnectionSettings::useNetwork};
constexpr Button kBrowserGroup[] = {&ConnectionSettings::useNetscape, &ConnectionSettings::useMicrosoft,
                                    &ConnectionSettings::useBrowserAt};

// How long doBypass lets a closed Firefox take to end before prefs.js is
// rewritten.
constexpr uint32_t kBrowserCloseWaitMs = 5000;

bool Contains(std::string_view hay, std::string_view mark) { return UpperCase(hay).find(mark) != std::string::npos; }

// A title matches when it contains text and, if second is not empty, also
// second. An empty text is found nowhere.
bool TitleMatches(std::string_view title, std::string_view text, std::string_view second) {
  return Pos(text, title) > 0 && (second.empty() || Pos(second, title) > 0);
}

std::string StringOr(const SettingsStore& store, std::string_view name, std::string_view fallback) {
  std::optional<std::string> v = store.ReadString(kSettingsKey, name);
  return v ? *v : std::string(fallback);
}

}  // namespace

void SetRadio(ConnectionSettings& s, Button button, bool checked) {
  s.*button = checked;
  if (!checked) return;
  auto uncheckOthers = [&](const auto& group) {
    if (std::find(std::begin(group), std::end(group), button) == std::end(group)) return;
    for (Button b : group)
      if (b != button) s.*b = false;
  };
  uncheckOthers(kConnectionGroup);
  uncheckOthers(kBrowserGroup);
}

VendorAddresses VendorAddresses::FromSettings(const SettingsStore& store) {
  VendorAddresses a;
  a.testURL = StringOr(store, "testURL", kDefaultTestURL);
  a.testURL2 = StringOr(store, "testURL2", kDefaultTestURL2);
  a.helpURL = StringOr(store, "helpURL", kDefaultHelpURL);
  a.updateURL = StringOr(store, "updateURL", kDefaultUpdateURL);
  return a;
}

VendorAddresses VendorAddresses::FromVendor(std::string_view vendorUrl) {
  while (!vendorUrl.empty() && vendorUrl.back() == '/') vendorUrl.remove_suffix(1);
  const std::string base(vendorUrl);
  VendorAddresses a;
  a.testURL = a.testURL2 = base + "/test.txt";
  a.helpURL = base + "/help";
  a.updateURL = base + "/update/";
  return a;
}

std::string VendorAddresses::HelpAddress(std::string_view serverHost, std::string_view serverPort) const {
  if (helpURL.find("://") != std::string::npos) return helpURL;
  return "http://" + std::string(serverHost) + ":" + std::string(serverPort) + helpURL;
}

Tps5xPreferences::Tps5xPreferences(SettingsStore& store) : store_(store) {}

void Tps5xPreferences::saveSettings() {
  const ConnectionSettings& s = Settings;
  // The table's order, in one replacement of the file (all values land or
  // none). The password goes to the secret store, never into the file.
  store_.WriteValues(kSettingsKey, {
                                       {"useModem", s.useModem},
                                       {"useNetwork", s.useNetwork},
                                       {"useProxy", s.useProxy},
                                       {"proxyAddress", s.proxyAddress},
                                       {"proxyPort", s.proxyPort},
                                       {"useProxyAuthentification", s.useProxyAuthentification},
                                       {"proxyUsername", s.proxyUsername},
                                       {"useNetscape", s.useNetscape},
                                       {"useMicrosoft", s.useMicrosoft},
                                       {"useBrowserAt", s.useBrowserAt},
                                       {"BrowserAtPath", s.BrowserAtPath},
                                   });
  store_.WriteSecret(kSettingsKey, "proxyPassword", s.proxyPassword);
}

void Tps5xPreferences::loadSettings() {
  ConnectionSettings& s = Settings;
  // Each value on its own: a missing or unreadable one leaves its control.
  auto radio = [&](std::string_view name, Button b) {
    if (auto v = store_.ReadBool(kSettingsKey, name)) SetRadio(s, b, *v);
  };
  auto check = [&](std::string_view name, bool& field) {
    if (auto v = store_.ReadBool(kSettingsKey, name)) field = *v;
  };
  auto text = [&](std::string_view name, std::string& field) {
    if (auto v = store_.ReadString(kSettingsKey, name)) field = *v;
  };
  radio("useModem", &ConnectionSettings::useModem);
  radio("useNetwork", &ConnectionSettings::useNetwork);
  check("useProxy", s.useProxy);
  text("proxyAddress", s.proxyAddress);
  text("proxyPort", s.proxyPort);
  check("useProxyAuthentification", s.useProxyAuthentification);
  text("proxyUsername", s.proxyUsername);
  if (auto v = store_.ReadSecret(kSettingsKey, "proxyPassword")) s.proxyPassword = *v;
  radio("useNetscape", &ConnectionSettings::useNetscape);
  radio("useMicrosoft", &ConnectionSettings::useMicrosoft);
  radio("useBrowserAt", &ConnectionSettings::useBrowserAt);
  text("BrowserAtPath", s.BrowserAtPath);
}

void Tps5xPreferences::guessSettings() {
  ConnectionSettings& s = Settings;
  DefaultBrowserExe = FindAssociatedExe("htm");
  NetscapeExe = FindAssociatedExe("xbm");
  ExplorerExe = FindAssociatedExe("its");

  NetscapeEnabled = Contains(NetscapeExe, kNetscape.exeMark);
  if (!NetscapeEnabled) NetscapeExe.clear();
  if (Contains(DefaultBrowserExe, kNetscape.exeMark)) SetRadio(s, &ConnectionSettings::useNetscape, true);

  MicrosoftEnabled = Contains(ExplorerExe, kExplorer.exeMark);
  if (!MicrosoftEnabled) ExplorerExe.clear();
  if (Contains(DefaultBrowserExe, kExplorer.exeMark)) SetRadio(s, &ConnectionSettings::useMicrosoft, true);

  if (!s.useNetscape && !s.useMicrosoft) {
    SetRadio(s, &ConnectionSettings::useBrowserAt, true);
    s.BrowserAtPath = DefaultBrowserExe;
  }

  if (platform::NetworkInterfaceUp()) SetRadio(s, &ConnectionSettings::useNetwork, true);

  if (s.useNetwork && s.useMicrosoft && ReadExplorerSetting("ProxyEnable", "boolean") == "true") {
    s.useProxy = true;
    std::string server = ReadExplorerSetting("ProxyServer", "string");
    size_t colon = server.rfind(':');
    if (colon != std::string::npos) {
      s.proxyAddress = server.substr(0, colon);
      s.proxyPort = server.substr(colon + 1);
    }
    doBypass();
  }
  if (s.useNetwork && s.useNetscape && ReadNetscapePref("network.proxy.type", "integer") == "1") {
    s.useProxy = true;
    s.proxyAddress = ReadNetscapePref("network.proxy.http", "string");
    s.proxyPort = ReadNetscapePref("network.proxy.http_port", "integer");
    doBypass();
  }
}

bool Tps5xPreferences::doBypass() {
  bool result = false;
  if (Settings.useMicrosoft) {
    std::string v = ReadExplorerSetting("ProxyOverride", "string");
    if (LowerCase(v).find("localhost") == std::string::npos)
      WriteExplorerSetting("ProxyOverride", "localhost," + v, "string");
    result = true;
  }
  if (Settings.useNetscape) {
    std::string v = ReadNetscapePref("network.proxy.no_proxies_on", "string");
    if (LowerCase(v).find("localhost") == std::string::npos) {
      // A running Firefox writes its preferences back when it ends and would
      // undo the change: ask it to close and give it time to.
      if (isWindow(kNetscape.windowMark)) {
        killWindow(kNetscape.windowMark);
        platform::Delay(kBrowserCloseWaitMs);
      }
      WriteNetscapePref("network.proxy.no_proxies_on", "localhost," + v, "string");
    }
    result = true;
  }
  return result;
}

bool Tps5xPreferences::OpenURL(const std::string& url) {
  std::string exe;
  if (Settings.useMicrosoft)
    exe = ExplorerExe;
  else if (Settings.useNetscape)
    exe = NetscapeExe;
  else if (Settings.useBrowserAt)
    exe = Settings.BrowserAtPath;
  if (exe.empty()) return false;
  // A bare name ("firefox") is looked up on PATH; the URL is one argument
  // of its own and never passes a shell.
  platform::SpawnOptions options;
  options.detached = true;
  platform::Process browser = platform::Process::Start({exe, url}, options);
  if (!browser.Started()) return false;
  LastOpenedProcess = browser.Pid();
  return true;
}

bool Tps5xPreferences::isWindow(std::string_view text, std::string_view second) {
  for (const desktop::TopLevelWindow& w : desktop::ListTopLevelWindows())
    if (TitleMatches(w.title, text, second)) return true;
  return false;
}

void Tps5xPreferences::killWindow(std::string_view text, std::string_view second) {
  std::vector<uint64_t> ids;
  for (const desktop::TopLevelWindow& w : desktop::ListTopLevelWindows())
    if (TitleMatches(w.title, text, second)) ids.push_back(w.id);
  if (!ids.empty()) desktop::RequestWindowsClose(ids);
}

}  // namespace ps5x::config

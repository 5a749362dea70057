#include "config/browser_detection.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "config/firefox_prefs.h"
#include "desktop/desktop_apps.h"
#include "desktop/system_proxy.h"
#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ps5x::config {

namespace {

using platform::SameText;
using platform::UpperCase;

constexpr size_t kMaxProfilesIniBytes = 1024 * 1024;
constexpr size_t kMaxPrefsBytes = 64 * 1024 * 1024;

bool Contains(std::string_view hay, std::string_view needle) {
  return UpperCase(hay).find(needle) != std::string::npos;
}

std::string FromBrowserVariable() {
  const char* browser = std::getenv("BROWSER");
  if (!browser || !*browser) return {};
  std::string_view first(browser);
  first = first.substr(0, first.find(':'));
  while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  first = first.substr(0, first.find(' '));
  return platform::FindExecutable(first);
}

std::string DefaultBrowser() {
  std::string exe = FromBrowserVariable();
  return exe.empty() ? desktop::DefaultWebBrowser() : exe;
}

std::string InstalledBrowser(const KnownBrowser& browser) {
  std::string def = DefaultBrowser();
  if (Contains(def, browser.exeMark)) return def;
  for (std::string_view n : browser.programs) {
    std::string exe = platform::FindExecutable(n);
    if (!exe.empty()) return exe;
  }
  return {};
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

std::string FindAssociatedExe(std::string_view extension) {
  if (SameText(extension, "htm")) return DefaultBrowser();
  if (SameText(extension, "xbm")) return InstalledBrowser(kNetscape);
  if (SameText(extension, "its")) return InstalledBrowser(kExplorer);
  return {};
}

std::string ReadExplorerSetting(std::string_view name, std::string_view type) {
  const bool asString = SameText(type, "string");
  const bool asBoolean = SameText(type, "boolean");
  if (!asString && !asBoolean) return {};
  const desktop::SystemProxy proxy = desktop::ReadSystemProxy();
  if (asBoolean) return SameText(name, "ProxyEnable") && proxy.manual ? "true" : "false";
  if (SameText(name, "ProxyServer")) {
    if (proxy.host.empty()) return {};
    return proxy.port > 0 ? proxy.host + ":" + platform::IntToStr(proxy.port) : proxy.host;
  }
  if (SameText(name, "ProxyOverride")) return Joined(proxy.ignoreHosts);
  return {};
}

void WriteExplorerSetting(std::string_view name, std::string_view value, std::string_view type) {
  if (!SameText(type, "string")) return;
  if (SameText(name, "ProxyOverride")) {
    std::vector<std::string> hosts;
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view h = value.substr(start, comma - start);
      while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
      while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
      if (!h.empty()) hosts.emplace_back(h);
      start = comma + 1;
    }
    desktop::WriteSystemProxyIgnoreHosts(hosts);
  } else if (SameText(name, "ProxyServer")) {
    size_t colon = value.rfind(':');
    std::string_view host = colon == std::string_view::npos ? value : value.substr(0, colon);
    int port = colon == std::string_view::npos ? 0 : platform::ToInteger(value.substr(colon + 1), 0);
    if (port < 0 || port > 65535) port = 0;
    desktop::WriteSystemProxyServer(host, port);
  }
}

std::string FirefoxPrefsPath() {
  const std::string home = platform::HomeFolder();
  if (home.empty()) return {};
  const std::string folder = home + "/.mozilla/firefox";
  platform::FileContents ini = platform::ReadWholeFile(folder + "/profiles.ini", kMaxProfilesIniBytes);
  if (ini.status != platform::ReadFileStatus::kRead) return {};
  std::string profile = DefaultProfileFolder(ini.bytes, folder);
  return profile.empty() ? std::string() : profile + "/prefs.js";
}

std::string ReadNetscapePref(std::string_view name, std::string_view /*type: not used when reading*/) {
  const std::string path = FirefoxPrefsPath();
  if (path.empty()) return {};
  platform::FileContents prefs = platform::ReadWholeFile(path, kMaxPrefsBytes);
  if (prefs.status != platform::ReadFileStatus::kRead) return {};
  return FindPrefValue(prefs.bytes, name);
}

void WriteNetscapePref(std::string_view name, std::string_view value, std::string_view type) {
  if (value.find_first_of("\r\n") != std::string_view::npos || name.find_first_of("\r\n") != std::string_view::npos)
    return;
  const std::string path = FirefoxPrefsPath();
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  platform::FileContents prefs = platform::ReadWholeFile(path, kMaxPrefsBytes);
  if (prefs.status != platform::ReadFileStatus::kRead) return;
  platform::ReplaceFileAtomically(path, SetPrefValue(prefs.bytes, name, value, type), st.st_mode & 07777);
}

}  // namespace ps5x::config

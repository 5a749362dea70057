// The desktop's system proxy, which Chromium and Google Chrome follow on
// Linux: GNOME's org.gnome.system.proxy settings through GIO, or, where the
// desktop keeps no such settings, the environment's http_proxy and no_proxy.
//
// - The desktop settings count when the schema org.gnome.system.proxy is
//   installed and GIO keeps settings somewhere lasting (not its in-memory
//   stand-in). Tests point GIO at a key file with GSETTINGS_BACKEND=keyfile
//   and XDG_CONFIG_HOME.
// - From the environment, the proxy is on when http_proxy (or HTTP_PROXY) is
//   set; its scheme, user name and password are dropped, so the server is
//   "host:port" (or "host"); the bypass list is no_proxy (or NO_PROXY) as it
//   is. The environment cannot be written: writes then change nothing.
//
// Threading: main thread only (GSettings objects are made and dropped per
// call; no main loop is needed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ps5x::desktop {

struct SystemProxy {
  bool fromDesktop = false;  // GNOME settings (writable) rather than the environment
  bool manual = false;       // mode 'manual' / http_proxy set
  std::string host;
  int port = 0;  // 0 when none is given
  std::vector<std::string> ignoreHosts;
};

SystemProxy ReadSystemProxy();

// The desktop's HTTP proxy host and port. False (nothing written) without
// desktop settings.
bool WriteSystemProxyServer(std::string_view host, int port);
// The desktop's list of hosts that bypass the proxy.
bool WriteSystemProxyIgnoreHosts(const std::vector<std::string>& hosts);

// The host and port of a proxy URL as the environment gives it
// ("http://user:secret@host:3128/" gives host "host" and port 3128).
void ParseProxyUrl(std::string_view url, std::string& host, int& port);

}  // namespace ps5x::desktop

#include "desktop/system_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <cstdlib>

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "platform/text.h"

namespace ps5x::desktop {

using platform::ToInteger;

namespace {

constexpr char kProxySchema[] = "org.gnome.system.proxy";
constexpr char kHttpSchema[] = "org.gnome.system.proxy.http";

// Whether GNOME's proxy settings are there and lasting.
bool DesktopSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* proxy = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
  GSettingsSchema* http = g_settings_schema_source_lookup(source, kHttpSchema, TRUE);
  const bool schemas = proxy && http;
  if (proxy) g_settings_schema_unref(proxy);
  if (http) g_settings_schema_unref(http);
  if (!schemas) return false;
  // Without dconf (or a key file asked for), GIO keeps settings in memory
  // only: what it reads is its defaults and what it writes is lost.
  GSettingsBackend* backend = g_settings_backend_get_default();
  const bool lasting = backend && std::string_view(G_OBJECT_TYPE_NAME(backend)) != "GMemorySettingsBackend" &&
                       std::string_view(G_OBJECT_TYPE_NAME(backend)) != "GNullSettingsBackend";
  if (backend) g_object_unref(backend);
  return lasting;
}

const char* EnvEither(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v && *v) return v;
  v = std::getenv(upper);
  return v && *v ? v : nullptr;
}

}  // namespace

void ParseProxyUrl(std::string_view url, std::string& host, int& port) {
  host.clear();
  port = 0;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  size_t at = url.rfind('@');  // user name and password stay out
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  size_t colon = url.rfind(':');
  // "[::1]:3128": the colons inside the brackets are the address's.
  if (colon != std::string_view::npos && url.find(']', colon) == std::string_view::npos) {
    port = ToInteger(url.substr(colon + 1), 0);
    if (port < 0 || port > 65535) port = 0;
    url = url.substr(0, colon);
  }
  host = std::string(url);
}

SystemProxy ReadSystemProxy() {
  SystemProxy p;
  if (DesktopSettings()) {
    p.fromDesktop = true;
    GSettings* proxy = g_settings_new(kProxySchema);
    GSettings* http = g_settings_new(kHttpSchema);
    gchar* mode = g_settings_get_string(proxy, "mode");
    p.manual = mode && std::string_view(mode) == "manual";
    g_free(mode);
    gchar* host = g_settings_get_string(http, "host");
    p.host = host ? host : "";
    g_free(host);
    p.port = g_settings_get_int(http, "port");
    gchar** ignore = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** h = ignore; h && *h; ++h) p.ignoreHosts.emplace_back(*h);
    g_strfreev(ignore);
    g_object_unref(http);
    g_object_unref(proxy);
    return p;
  }
  if (const char* url = EnvEither("http_proxy", "HTTP_PROXY")) {
    p.manual = true;
    ParseProxyUrl(url, p.host, p.port);
  }
  if (const char* bypass = EnvEither("no_proxy", "NO_PROXY")) p.ignoreHosts.emplace_back(bypass);
  return p;
}

bool WriteSystemProxyServer(std::string_view host, int port) {
  if (!DesktopSettings()) return false;
  GSettings* http = g_settings_new(kHttpSchema);
  const std::string h(host);
  bool ok = g_settings_set_string(http, "host", h.c_str()) && g_settings_set_int(http, "port", port);
  g_settings_sync();
  g_object_unref(http);
  return ok;
}

bool WriteSystemProxyIgnoreHosts(const std::vector<std::string>& hosts) {
  if (!DesktopSettings()) return false;
  GSettings* proxy = g_settings_new(kProxySchema);
  std::vector<const gchar*> list;
  for (const std::string& h : hosts) list.push_back(h.c_str());
  list.push_back(nullptr);
  bool ok = g_settings_set_strv(proxy, "ignore-hosts", list.data());
  g_settings_sync();
  g_object_unref(proxy);
  return ok;
}

}  // namespace ps5x::desktop

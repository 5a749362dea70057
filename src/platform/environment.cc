#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/text.h"

namespace ps5x::platform {

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An absolute folder from the variable, or fallback: the base directory
// rules ignore a relative one.
std::string AbsoluteOr(const char* name, const std::string& fallback) {
  const auto v = Variable(name);
  return v && v->front() == '/' ? *v : fallback;
}

std::vector<std::string> AbsoluteListOr(const char* name, std::string_view fallback) {
  const auto v = Variable(name);
  std::vector<std::string> out;
  for (std::string& d : SplitNonEmpty(v ? std::string_view(*v) : fallback, ':'))
    if (d.front() == '/') out.push_back(std::move(d));  // relative entries are invalid
  return out;
}

}  // namespace

std::string HomeFolder() {
  if (auto home = Variable("HOME")) return *home;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "";
}

std::string ConfigHome() { return AbsoluteOr("XDG_CONFIG_HOME", HomeFolder() + "/.config"); }
std::string DataHome() { return AbsoluteOr("XDG_DATA_HOME", HomeFolder() + "/.local/share"); }
std::vector<std::string> ConfigDirs() { return AbsoluteListOr("XDG_CONFIG_DIRS", "/etc/xdg"); }
std::vector<std::string> DataDirs() { return AbsoluteListOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"); }
std::optional<std::string> RuntimeDir() { return Variable("XDG_RUNTIME_DIR"); }

std::vector<std::string> CurrentDesktops() {
  const auto v = Variable("XDG_CURRENT_DESKTOP");
  return v ? SplitNonEmpty(*v, ':') : std::vector<std::string>{};
}

bool DisplayPresent() { return Variable("DISPLAY") || Variable("WAYLAND_DISPLAY"); }

}  // namespace ps5x::platform

#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace ps5x::platform {
namespace {

// Sets the variable, or unsets it for nullopt.
void Put(test::ScopedEnv& env, const std::string& name, const std::optional<std::string>& value) {
  if (value)
    env.Set(name, *value);
  else
    env.Unset(name);
}

TEST(Environment, BaseDirectoriesFollowTheXdgRules) {
  test::ScopedEnv env;
  env.Set("HOME", "/home/someone");
  struct Case {
    const char* name;
    std::optional<std::string> configHome, dataDirs;
    std::string wantConfigHome;
    std::vector<std::string> wantDataDirs;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, "/home/someone/.config", {"/usr/local/share", "/usr/share"}},
      {"absolute", "/elsewhere/config", "/a:/b", "/elsewhere/config", {"/a", "/b"}},
      {"relative ones do not count", "relative/config", "rel:/b::", "/home/someone/.config", {"/b"}},
      {"empty", "", "", "/home/someone/.config", {"/usr/local/share", "/usr/share"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(env, "XDG_CONFIG_HOME", c.configHome);
    Put(env, "XDG_DATA_DIRS", c.dataDirs);
    EXPECT_EQ(ConfigHome(), c.wantConfigHome);
    EXPECT_EQ(DataDirs(), c.wantDataDirs);
  }
}

TEST(Environment, HomeWithoutHomeVariableIsTheUsersOwnNeverASharedFolder) {
  test::ScopedEnv env;
  env.Unset("HOME");
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(HomeFolder(), pw->pw_dir);
  env.Set("HOME", "");
  EXPECT_EQ(HomeFolder(), pw->pw_dir);
}

TEST(Environment, DisplayIsThereWhenEitherVariableNamesOne) {
  test::ScopedEnv env;
  struct Case {
    std::optional<std::string> x11, wayland;
    bool present;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, false},
                        {"", "", false},
                        {":7", std::nullopt, true},
                        {std::nullopt, "wayland-0", true}};
  for (const Case& c : cases) {
    Put(env, "DISPLAY", c.x11);
    Put(env, "WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(DisplayPresent(), c.present) << c.x11.value_or("(unset)") << " " << c.wayland.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ps5x::platform

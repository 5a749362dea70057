#include "shell/menu.h"

#include <gtest/gtest.h>

#include "shell/command_line.h"

namespace ps5x::shell {
namespace {

// The menu yad is given, byte for byte: About runs the program, each other
// item sends the running process the signal whose action is the item's.
TEST(Menu, TrayItemsSendTheSignalsTheMainLoopTakesAsTheirActions) {
  const std::vector<std::string> want = {
      "--notification", "--text=Pellar Scout",
      "--menu=About Pellar Scout...!/opt/ps5x --about|Configuration...!kill -USR1 4242|"
      "Restart Pellar Scout!kill -HUP 4242|Close Pellar Scout!kill -TERM 4242",
      "--command=true", "--image=system-search"};
  EXPECT_EQ(desktop::YadNotificationArgs(TrayMenu("/opt/ps5x", 4242), kProductName, ""), want);

  struct Case {
    int signal;
    std::optional<MenuAction> action;
  };
  const Case cases[] = {{SIGUSR1, MenuAction::kConfiguration},
                        {SIGHUP, MenuAction::kRestart},
                        {SIGTERM, MenuAction::kClose},
                        {SIGINT, MenuAction::kClose},
                        {SIGUSR2, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_EQ(ActionOfSignal(c.signal), c.action);
  }
}

}  // namespace
}  // namespace ps5x::shell

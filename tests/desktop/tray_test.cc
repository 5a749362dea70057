// The tray icon with real yad on a real Xvfb display, in a real
// notification area (trayer), picked by a user with the pointer and the
// keyboard.
#include "desktop/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/message_loop.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/temp_dir.h"
#include "support/x11_keys.h"
#include "support/xvfb.h"

namespace ps5x::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Delay;
using platform::EndProcess;
using platform::FindExecutable;
using platform::Process;
using platform::ProcessRunning;
using platform::SplitLines;
using platform::WaitProcess;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMainThread();
    if (FindExecutable("yad").empty() || FindExecutable("Xvfb").empty()) GTEST_SKIP() << "yad or Xvfb not installed";
    xvfb_.emplace("800x600x24");
  }
  void TearDown() override { xvfb_.reset(); }

  std::optional<test::Xvfb> xvfb_;  // on a display of its own, DISPLAY set
};

TEST_F(TrayTest, YadGetsTheCallersMenuAndGoesWithTheObject) {
  const std::vector<TrayMenuItem> menu = {
      {"Open...", {"/opt/my program", "--open"}},
      {"Quote's", {"echo", "it's"}},
      {"Pipe", {"echo", "a|b"}},        // yad's item separator: left out
      {"Bang!", {"echo", "b"}},         // yad's label separator: left out
      {"Send", {"kill", "-HUP", "42"}},
  };
  const auto args = YadNotificationArgs(menu, "Tip", "");
  const std::vector<std::string> want = {
      "--notification", "--text=Tip",
      "--menu=Open...!'/opt/my program' --open|Quote's!echo 'it'\\''s'|Send!kill -HUP 42", "--command=true",
      "--image=system-search"};
  EXPECT_EQ(args, want);
  auto tray = TrayIcon::Show(menu, "Tip");
  ASSERT_NE(tray, nullptr);
  const pid_t yad = tray->Pid();
  Delay(500);
  EXPECT_TRUE(ProcessRunning(yad)) << "yad stays up while the icon is shown";
  tray.reset();
  EXPECT_FALSE(ProcessRunning(yad));
  unsetenv("DISPLAY");
  EXPECT_EQ(TrayIcon::Show(menu, "Tip"), nullptr) << "no display, no icon";
}

// The user picks each item of the icon's menu in turn: a right click on the
// icon in a real notification area (trayer on the test display), then the
// item with the keyboard. The menu is the program's (shell/menu.h): About
// runs the program with --about, the others send their signal to the
// program's process. Here the "program" is a shell that writes down what
// reached it.
TEST_F(TrayTest, MenuItemsRunTheirCommands) {
  if (FindExecutable("trayer").empty()) GTEST_SKIP() << "trayer not installed";
  test::TempDir dir;
  const std::string record = dir.File("record");
  const std::string program = dir.File("ps5x");
  test::WriteFile(program, "#!/bin/sh\necho \"$@\" >> '" + record + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  Process listener = Process::Start(
      {"/bin/sh", "-c",
       "trap 'echo USR1 >> \"$0\"' USR1; trap 'echo HUP >> \"$0\"' HUP; trap 'echo TERM >> \"$0\"; exit 0' TERM; "
       "while :; do sleep 0.1; done",
       record});
  ASSERT_TRUE(listener.Started());
  Process area = Process::Start({FindExecutable("trayer"), "--edge", "top", "--align", "right", "--widthtype",
                                 "pixel", "--width", "100", "--heighttype", "pixel", "--height", "32"});
  ASSERT_TRUE(area.Started());
  Delay(500);  // the area is there before the icon looks for it
  const std::string pid = std::to_string(listener.Pid());
  auto tray = TrayIcon::Show({{"About Pellar Scout...", {program, "--about"}},
                              {"Configuration...", {"kill", "-USR1", pid}},
                              {"Restart Pellar Scout", {"kill", "-HUP", pid}},
                              {"Close Pellar Scout", {"kill", "-TERM", pid}}},
                             "Pellar Scout");
  ASSERT_NE(tray, nullptr);

  std::optional<uint64_t> icon;
  for (int i = 0; i < 600 && !icon; ++i) {
    Delay(100);
    icon = test::FindEmbeddedWindow("YAD");
  }
  ASSERT_TRUE(icon) << "no icon in the notification area";
  const std::vector<std::string> want = {"--about", "USR1", "HUP", "TERM"};
  for (size_t item = 0; item < want.size(); ++item) {
    SCOPED_TRACE(want[item]);
    // GTK may miss a click while it is busy: the menu is opened again (after
    // Escape closes one left open) until the item's line is there.
    bool recorded = false;
    for (int attempt = 0; attempt < 5 && !recorded; ++attempt) {
      ASSERT_TRUE(test::PressKeys({"Escape"}));
      ASSERT_TRUE(test::ClickWindow(*icon, 3));
      Delay(1000);
      std::vector<std::string> keys(item + 1, "Down");
      keys.push_back("Return");
      ASSERT_TRUE(test::PressKeys(keys));
      for (int i = 0; i < 50 && !recorded; ++i) {
        Delay(100);
        recorded = SplitLines(test::ReadFile(record)).size() > item;
      }
    }
    EXPECT_TRUE(recorded);
  }
  EXPECT_EQ(SplitLines(test::ReadFile(record)), want);
  EXPECT_TRUE(WaitProcess(listener.Pid(), 5000ms).has_value()) << "Close ends the program";
  tray.reset();
  EndProcess(area.Pid());
  if (ProcessRunning(listener.Pid())) EndProcess(listener.Pid());
}

}  // namespace
}  // namespace ps5x::desktop

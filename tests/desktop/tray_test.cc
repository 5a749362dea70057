// The tray icon with real yad on a real Xvfb display, in a real
// notification area (trayer), picked by a user with the pointer and the
// keyboard.
#include "desktop/tray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/message_loop.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/required_tool.h"
#include "support/temp_dir.h"
#include "support/x11_keys.h"
#include "support/xvfb.h"

namespace ps5x::desktop {
namespace {

using namespace std::chrono_literals;
using platform::EndProcess;
using platform::FindExecutable;
using platform::Process;
using platform::ProcessRunning;
using platform::SplitLines;
using platform::WaitProcess;

// Serves the main thread until done() holds or limit has passed; answers
// done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = platform::Clock::now() + limit;
  while (!done()) {
    if (platform::Clock::now() >= deadline) return false;
    platform::MessageQueue::Current().WaitAndProcess(platform::Clock::now() + 50ms);
  }
  return true;
}

// GTK programs start slowly on a loaded machine: the limit for a window or a
// menu to show, and for one to go after the key or click that ends it.
constexpr auto kShowLimit = 60s;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMainThread();
    PS5X_NEED_TOOL(!FindExecutable("yad").empty(), "yad");
    PS5X_NEED_TOOL(!FindExecutable("Xvfb").empty(), "Xvfb");
    xvfb_.emplace("800x600x24");
  }
  void TearDown() override { xvfb_.reset(); }

  std::optional<test::Xvfb> xvfb_;  // on a display of its own, DISPLAY set
};

TEST_F(TrayTest, YadGetsTheCallersMenuAndGoesWithTheObject) {
  const std::vector<TrayMenuItem> menu = {
      {"Open...", {"/opt/my program", "--open"}},
      {"Quote's", {"echo", "it's"}},
      {"Pipe", {"echo", "a|b"}},  // yad's item separator: left out
      {"Bang!", {"echo", "b"}},   // yad's label separator: left out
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
  // Once yad has made its first window it is past its arguments and runs.
  EXPECT_TRUE(WaitUntil([&] { return test::ProcessHasWindow(yad) || !ProcessRunning(yad); }, kShowLimit));
  EXPECT_TRUE(test::ProcessHasWindow(yad)) << "yad came up";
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
// reached it. Each step waits for what the next one needs: the area before
// the icon looks for it, the icon shown before the click, the menu shown and
// holding the pointer and keyboard before the keys, the last menu gone before
// the next click.
TEST_F(TrayTest, MenuItemsRunTheirCommands) {
  PS5X_NEED_TOOL(!FindExecutable("trayer").empty(), "trayer");
  test::TempDir dir;
  const std::string record = dir.File("record"), trapped = dir.File("trapped");
  const std::string program = dir.File("ps5x");
  test::WriteFile(program, "#!/bin/sh\necho \"$@\" >> '" + record + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  Process listener = Process::Start(
      {"/bin/sh", "-c",
       "trap 'echo USR1 >> \"$0\"' USR1; trap 'echo HUP >> \"$0\"' HUP; trap 'echo TERM >> \"$0\"; exit 0' TERM; "
       ": > \"$1\"; while :; do sleep 0.1; done",
       record, trapped});
  ASSERT_TRUE(listener.Started());
  ASSERT_TRUE(WaitUntil([&] { return platform::FileExists(trapped); }, kShowLimit)) << "the listener's traps are set";
  Process area = Process::Start({FindExecutable("trayer"), "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "100", "--heighttype", "pixel", "--height", "32"});
  ASSERT_TRUE(area.Started());
  ASSERT_TRUE(WaitUntil([] { return test::SelectionOwned("_NET_SYSTEM_TRAY_S0"); }, kShowLimit))
      << "the notification area is there before the icon looks for it";
  const std::string pid = std::to_string(listener.Pid());
  auto tray = TrayIcon::Show({{"About Pellar Scout...", {program, "--about"}},
                              {"Configuration...", {"kill", "-USR1", pid}},
                              {"Restart Pellar Scout", {"kill", "-HUP", pid}},
                              {"Close Pellar Scout", {"kill", "-TERM", pid}}},
                             "Pellar Scout");
  ASSERT_NE(tray, nullptr);

  std::optional<uint64_t> icon;
  ASSERT_TRUE(WaitUntil(
      [&] {
        icon = test::FindEmbeddedWindow("YAD");
        return icon && test::WindowViewable(*icon);
      },
      kShowLimit))
      << "no icon in the notification area";
  const std::vector<std::string> want = {"--about", "USR1", "HUP", "TERM"};
  for (size_t item = 0; item < want.size(); ++item) {
    SCOPED_TRACE(want[item]);
    ASSERT_TRUE(WaitUntil([] { return !test::FindPopupMenu() && test::ProbeInputGrab() == test::InputGrab::kNone; },
                          kShowLimit))
        << "the last menu has gone and let go of the input";
    ASSERT_TRUE(test::ClickWindow(*icon, 3));
    // The probe runs only once the menu shows: GTK grabs before it shows a
    // menu, so the probe cannot take the input from under that grab.
    ASSERT_TRUE(WaitUntil(
        [] { return test::FindPopupMenu() && test::ProbeInputGrab() == test::InputGrab::kPointerAndKeyboard; },
        kShowLimit))
        << "the menu shows and holds the pointer and the keyboard";
    std::vector<std::string> keys(item + 1, "Down");
    keys.push_back("Return");
    ASSERT_TRUE(test::PressKeys(keys));
    EXPECT_TRUE(WaitUntil([&] { return SplitLines(test::ReadFile(record)).size() > item; }, kShowLimit));
  }
  EXPECT_EQ(SplitLines(test::ReadFile(record)), want);
  EXPECT_TRUE(WaitProcess(listener.Pid(), kShowLimit).has_value()) << "Close ends the program";
  tray.reset();
  EndProcess(area.Pid());
  if (ProcessRunning(listener.Pid())) EndProcess(listener.Pid());
}

}  // namespace
}  // namespace ps5x::desktop

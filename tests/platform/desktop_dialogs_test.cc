// The desktop front end and the tray with real zenity and yad on a real
// Xvfb display (no window manager: windows are closed as a user closing
// them would, with WM_DELETE_WINDOW).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/dialogs.h"
#include "platform/message_loop.h"
#include "platform/process.h"
#include "platform/tray.h"
#include "platform/x11_windows.h"
#include "support/xvfb.h"

namespace ps5x::platform {
namespace {

using namespace std::chrono_literals;

class DesktopDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    zenity_ = FindExecutable("zenity");
    if (zenity_.empty() || FindExecutable("Xvfb").empty()) GTEST_SKIP() << "zenity or Xvfb not installed";
    xvfb_.emplace("800x600x24");
  }
  void TearDown() override { xvfb_.reset(); }

  // A main-thread timer that closes the first window with this title once it
  // is there (the user's click on the window's close box).
  std::unique_ptr<Timer> CloseWhenShown(const std::string& title, bool* seen) {
    return std::make_unique<Timer>(
        [title, seen] {
          for (const TopLevelWindow& w : ListTopLevelWindows())
            if (w.title == title) {
              *seen = true;
              RequestWindowsClose({w.id});
            }
        },
        200);
  }
  bool WindowShown(const std::string& title) {
    for (const TopLevelWindow& w : ListTopLevelWindows())
      if (w.title == title) return true;
    return false;
  }

  std::string zenity_;
  std::optional<test::Xvfb> xvfb_;  // on a display of its own, DISPLAY set
};

TEST_F(DesktopDialogsTest, ZenityQuestionAndFormClosedByTheUserTakeTheirClosingAnswers) {
  // Without a terminal on standard input the choice falls on zenity.
  const bool terminal = isatty(STDIN_FILENO);
  auto dialogs = terminal ? MakeDesktopDialogs(zenity_, "Pellar Scout") : MakeDialogs("Pellar Scout");
  ASSERT_EQ(dialogs->Kind(), Dialogs::FrontEnd::kDesktop);
  bool seen = false;
  auto closer = CloseWhenShown("Pellar Scout", &seen);
  closer->SetEnabled(true);
  EXPECT_FALSE(dialogs->Confirm("This software is frequently updated.\r\nDo you want to check now?"));
  EXPECT_TRUE(seen) << "a real zenity window was shown";

  Form form;
  form.caption = "Preferences";
  form.intro = {"A <form> & its fields"};
  FormField f;
  f.id = "useProxy";
  f.kind = FormField::Kind::kCheck;
  f.caption = "Use a proxy server";
  form.fields = {f};
  seen = false;
  auto formCloser = CloseWhenShown("Preferences", &seen);
  formCloser->SetEnabled(true);
  EXPECT_EQ(dialogs->ShowForm(form).button, FormAnswer::kCancel);
  EXPECT_TRUE(seen);
}

TEST_F(DesktopDialogsTest, ZenityProgressWindowOpensAndCloses) {
  auto dialogs = MakeDesktopDialogs(zenity_, "Pellar Scout");
  auto progress = dialogs->Progress("Automatic Update");
  progress->Show();
  progress->SetLabel("Downloading: html.pak");
  progress->SetPercent("45%", 45);
  // GTK programs start slowly on a loaded machine: up to 60 s.
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {
    Delay(100);
    shown = WindowShown("Automatic Update");
  }
  EXPECT_TRUE(shown);
  progress->Close();
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    Delay(100);
    gone = !WindowShown("Automatic Update");
  }
  EXPECT_TRUE(gone);
}

TEST_F(DesktopDialogsTest, TrayIconRunsYadWithTheMenuAndGoesWithTheObject) {
  if (FindExecutable("yad").empty()) GTEST_SKIP() << "yad not installed";
  const auto args = YadNotificationArgs("/opt/ps5x", 4242, "");
  const std::vector<std::string> want = {
      "--notification", "--text=Pellar Scout",
      "--menu=About Pellar Scout...!'/opt/ps5x' --about|Configuration...!kill -USR1 4242|"
      "Restart Pellar Scout!kill -HUP 4242|Close Pellar Scout!kill -TERM 4242",
      "--command=true", "--image=system-search"};
  EXPECT_EQ(args, want);
  auto tray = TrayIcon::Show("/opt/ps5x", getpid());
  ASSERT_NE(tray, nullptr);
  const pid_t yad = tray->Pid();
  Delay(500);
  EXPECT_TRUE(ProcessRunning(yad)) << "yad stays up while the icon is shown";
  tray.reset();
  EXPECT_FALSE(ProcessRunning(yad));
  unsetenv("DISPLAY");
  EXPECT_EQ(TrayIcon::Show("/opt/ps5x", getpid()), nullptr) << "no display, no icon";
}

}  // namespace
}  // namespace ps5x::platform

// The desktop front end with real zenity on a real Xvfb display (no window manager: windows are closed as a user closing
// them would, with WM_DELETE_WINDOW, and typed into as a user would, with
// key events).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "dialogs/dialogs.h"
#include "platform/message_loop.h"
#include "platform/process.h"
#include "desktop/x11_windows.h"
#include "platform/text.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "support/x11_keys.h"

namespace ps5x::dialogs {
namespace {

using namespace std::chrono_literals;
using desktop::ListTopLevelWindows;
using desktop::RequestWindowsClose;
using desktop::TopLevelWindow;
using platform::Clock;
using platform::Delay;
using platform::EndProcess;
using platform::FindExecutable;
using platform::Process;
using platform::ProcessRunning;
using platform::SetMainThread;
using platform::SplitLines;
using platform::Timer;
using platform::WaitProcess;
using test::ReadFile;
using test::WriteFile;

// The user at the keyboard, on a main-thread timer: types each script into
// the next window with this title, one window after the other (a script's
// window must have closed before the next script is typed). GTK drops keys
// that come before its window is ready, so a script is typed half a second
// after its window shows, and again every 3 s while the window stays open;
// every script must therefore give the same result when typed twice.
class Keyboard {
 public:
  Keyboard(std::string title, std::vector<std::vector<std::string>> scripts)
      : title_(std::move(title)), scripts_(std::move(scripts)), timer_([this] { Tick(); }, 100) {
    timer_.SetEnabled(true);
  }

 private:
  void Tick() {
    std::optional<uint64_t> window;
    for (const TopLevelWindow& w : ListTopLevelWindows())
      if (w.title == title_) window = w.id;
    const auto now = Clock::now();
    if (!window) {
      if (typed_) ++done_;
      typed_ = false;
      seen_.reset();
      if (done_ == scripts_.size()) timer_.SetEnabled(false);
      return;
    }
    if (!seen_) seen_ = now;
    if (now - *seen_ >= (typed_ ? 3500ms : 500ms)) {
      EXPECT_TRUE(test::TypeKeys(*window, scripts_[done_]));
      typed_ = true;
      seen_ = now - 500ms;
    }
  }

  std::string title_;
  std::vector<std::vector<std::string>> scripts_;
  size_t done_ = 0;
  bool typed_ = false;
  std::optional<Clock::time_point> seen_;  // when the window showed, or was last typed into
  Timer timer_;
};

class DesktopDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    zenity_ = FindExecutable("zenity");
    if (zenity_.empty() || FindExecutable("Xvfb").empty()) GTEST_SKIP() << "zenity or Xvfb not installed";
    xvfb_.emplace("800x600x24");
    ::setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);  // for Keyboard's key events
  }
  void TearDown() override {
    ::unsetenv("GDK_CORE_DEVICE_EVENTS");
    xvfb_.reset();
  }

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

// The form's list window: a row picked with the keyboard and "Change" (Return)
// toggles a check box, or opens zenity's entry window whose typed text the
// field takes (a password's as well, hidden while typed).
TEST_F(DesktopDialogsTest, ZenityFormRowChangedWithTheKeyboardChangesItsField) {
  struct Case {
    std::vector<std::string> pickRow;   // keys in the list window
    std::vector<std::string> entry;     // keys in the entry window, if one opens
    size_t field;
    bool checked;
    std::string text;
  } cases[] = {
      {{"Home", "Return"}, {}, 0, true, ""},
      {{"Home", "Down", "Return"}, {"ctrl+a", "9", "0", "9", "0", "Return"}, 1, false, "9090"},
      {{"Home", "Down", "Down", "Return"}, {"s", "3", "c", "r", "Return"}, 2, false, "s3cr"},
      {{"Home", "Down", "Down", "Return"}, {"Return"}, 2, false, "pw-old-9"},  // empty: the password stays
  };
  // Real zenity, behind a wrapper that keeps every command line it was given.
  test::TempDir dir;
  const std::string argsLog = dir.File("zenity-args");
  WriteFile(dir.File("zenity"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + argsLog + "'\nexec '" + zenity_ + "' \"$@\"\n");
  ::chmod(dir.File("zenity").c_str(), 0755);
  auto dialogs = MakeDesktopDialogs(dir.File("zenity"), "Pellar Scout");
  Form form;
  form.caption = "Preferences";
  form.fields = {{"useProxy", FormField::Kind::kCheck, "Use a proxy server", true, false, "", ""},
                 {"proxyPort", FormField::Kind::kText, "Port:", true, false, "8080", ""},
                 {"proxyPassword", FormField::Kind::kPassword, "Password:", true, false, "pw-old-9", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<std::vector<std::string>> scripts = {c.pickRow};
    if (!c.entry.empty()) scripts.push_back(c.entry);
    Keyboard keyboard("Preferences", scripts);
    const FormAnswer answer = dialogs->ShowForm(form);
    EXPECT_EQ(answer.button, "") << "a field changed: the form is shown again by its model";
    ASSERT_EQ(answer.fields.size(), form.fields.size());
    for (size_t i = 0; i < form.fields.size(); ++i) {
      EXPECT_EQ(answer.fields[i].checked, i == c.field ? c.checked : form.fields[i].checked) << i;
      EXPECT_EQ(answer.fields[i].text, i == c.field && !c.entry.empty() ? c.text : form.fields[i].text) << i;
    }
  }
  // The password is on no command line, which every user can read.
  const std::string args = ReadFile(argsLog);
  EXPECT_NE(args.find("8080"), std::string::npos) << "the wrapper saw the calls";
  EXPECT_EQ(args.find("pw-old-9"), std::string::npos) << args;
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

}  // namespace
}  // namespace ps5x::dialogs

// The desktop front end with real zenity on a real Xvfb display (no window
// manager: windows are closed as a user closing them would, with
// WM_DELETE_WINDOW, given the input focus as a window manager would give it,
// and typed into as a user would, with XTEST key events). Nothing here waits a fixed time: each step waits, with a
// deadline, for the state the next step needs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/x11_windows.h"
#include "dialogs/dialogs.h"
#include "platform/message_loop.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/required_tool.h"
#include "support/temp_dir.h"
#include "support/x11_keys.h"
#include "support/xvfb.h"

namespace ps5x::dialogs {
namespace {

using namespace std::chrono_literals;
using desktop::ListTopLevelWindows;
using desktop::RequestWindowsClose;
using desktop::TopLevelWindow;
using platform::Clock;
using platform::FindExecutable;
using platform::MessageQueue;
using platform::Process;
using platform::ProcessRunning;
using platform::SetMainThread;
using platform::SplitLines;
using platform::Timer;
using platform::WaitProcess;
using test::FocusWindow;
using test::PressKeys;
using test::ReadFile;
using test::WindowViewable;
using test::WriteFile;

// Serves the main thread (its timers, the dialogs' waits) until done() holds
// or limit has passed; answers done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    MessageQueue::Current().WaitAndProcess(Clock::now() + 50ms);
  }
  return true;
}

// GTK programs start slowly on a loaded machine: the limit for a window or a
// menu to show, and for one to go after the key or click that ends it.
constexpr auto kShowLimit = 60s;

// The user at the keyboard, on a main-thread timer: types each script into
// the next window with this title, one window after the other. A window gets
// its keys only once it is viewable and holds the input focus (given to it
// as a window manager would, then read back from the X server), so GTK reads
// every key, in order, and each script is typed exactly once. Every script
// ends its window; one still open kShowLimit after its keys is a failure and
// is closed, so that the dialog under test returns.
class Keyboard {
 public:
  Keyboard(std::string title, std::vector<std::vector<std::string>> scripts)
      : title_(std::move(title)), scripts_(std::move(scripts)), timer_([this] { Tick(); }, 50) {
    timer_.SetEnabled(true);
  }
  // How many scripts have been typed.
  size_t Typed() const { return typed_; }

 private:
  void Tick() {
    const auto now = Clock::now();
    if (window_) {
      if (!WindowViewable(*window_)) {
        window_.reset();  // gone: the next script waits for the next window
      } else if (now - typedAt_ > kShowLimit) {
        ADD_FAILURE() << "the window " << title_ << " stayed open after the keys of script " << typed_;
        RequestWindowsClose({*window_});
        typedAt_ = now;
      }
      return;
    }
    if (typed_ == scripts_.size()) {
      timer_.SetEnabled(false);
      return;
    }
    for (const TopLevelWindow& w : ListTopLevelWindows()) {
      if (w.title != title_ || !FocusWindow(w.id)) continue;
      EXPECT_TRUE(PressKeys(scripts_[typed_]));
      window_ = w.id;
      typedAt_ = now;
      ++typed_;
      return;
    }
  }

  std::string title_;
  std::vector<std::vector<std::string>> scripts_;
  size_t typed_ = 0;
  std::optional<uint64_t> window_;  // the window typed into last, while it is open
  Clock::time_point typedAt_;
  Timer timer_;
};

class DesktopDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    zenity_ = FindExecutable("zenity");
    PS5X_NEED_TOOL(!zenity_.empty(), "zenity");
    PS5X_NEED_TOOL(!FindExecutable("Xvfb").empty(), "Xvfb");
    xvfb_.emplace("800x600x24");
  }
  void TearDown() override { xvfb_.reset(); }

  // A main-thread timer that closes the window with this title once it shows
  // (the user's click on the window's close box).
  std::unique_ptr<Timer> CloseWhenShown(const std::string& title, bool* seen) {
    return std::make_unique<Timer>(
        [title, seen] {
          for (const TopLevelWindow& w : ListTopLevelWindows())
            if (w.title == title && WindowViewable(w.id)) {
              *seen = true;
              RequestWindowsClose({w.id});
            }
        },
        200);
  }
  bool WindowShown(const std::string& title) {
    for (const TopLevelWindow& w : ListTopLevelWindows())
      if (w.title == title && WindowViewable(w.id)) return true;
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
    std::vector<std::string> pickRow;  // keys in the list window
    std::vector<std::string> entry;    // keys in the entry window, if one opens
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
  WriteFile(dir.File("zenity"),
            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + argsLog + "'\nexec '" + zenity_ + "' \"$@\"\n");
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
    EXPECT_EQ(keyboard.Typed(), scripts.size());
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
  EXPECT_TRUE(WaitUntil([&] { return WindowShown("Automatic Update"); }, kShowLimit));
  progress->Close();
  EXPECT_TRUE(WaitUntil([&] { return !WindowShown("Automatic Update"); }, kShowLimit));
}

}  // namespace
}  // namespace ps5x::dialogs

#include "dialogs/dialogs.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "dialogs/form_input.h"
#include "dialogs/zenity_forms.h"

namespace ps5x::dialogs {
namespace {

// A pseudo-terminal: the front end works on the slave side, the test types
// and reads on the master side.
class Pty {
 public:
  Pty() {
    termios t{};
    cfmakeraw(&t);
    t.c_lflag |= ICANON;  // line input like a user's terminal, without echo
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, &t, nullptr), 0);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  int Slave() const { return slave_; }
  void Type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Everything the front end has written so far. Linux hands the bytes
  // written to the slave over to the master's reader in poll itself, so no
  // time needs to pass for the ones written before this call.
  std::string Screen() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void HangUp() {
    close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1, slave_ = -1;
};

Form PreferencesLikeForm() {
  Form f;
  f.caption = "Preferences";
  f.intro = {"Intro line"};
  f.fields = {
      {"useModem", FormField::Kind::kRadio, "A standard modem", true, true, "", "conn"},
      {"useNetwork", FormField::Kind::kRadio, "A corporate network or other means", true, false, "", "conn"},
      {"note", FormField::Kind::kNote, " Proxy Settings ", true, false, "", ""},
      {"useProxy", FormField::Kind::kCheck, "Use a proxy server", false, false, "", ""},
      {"proxyAddress", FormField::Kind::kText, "Address:", true, false, "old", ""},
      {"proxyPassword", FormField::Kind::kPassword, "Password:", true, false, "secret", ""},
  };
  f.buttons = {{"adv", "Advanced...", 'a', true}, {"help", "&Help", 'h', false}};
  return f;
}

TEST(TerminalDialogs, YesNoPromptRepeatsUntilAnsweredAndEndOfInputIsNo) {
  Pty pty;
  auto d = MakeTerminalDialogs(pty.Slave(), pty.Slave());
  pty.Type("maybe\nYES\n");
  EXPECT_TRUE(d->Confirm("Do you want to check for and apply updates now?"));
  const std::string screen = pty.Screen();
  EXPECT_NE(screen.find("Do you want to check for and apply updates now?\n"), std::string::npos);
  EXPECT_NE(screen.find("[y/n]"), screen.rfind("[y/n]")) << "asked again after a bad answer";
  pty.Type("n\n");
  EXPECT_FALSE(d->Confirm("Again?"));
  d->Message(MessageKind::kError, "Connection test failed.\r\nSecond line");
  EXPECT_NE(pty.Screen().find("Error: Connection test failed.\nSecond line\n"), std::string::npos);
  pty.HangUp();
  EXPECT_FALSE(d->Confirm("Nobody answers"));
}

TEST(TerminalDialogs, FormReportsEachChangeAndButtonsAndHidesPasswordsAndDisabledFields) {
  Pty pty;
  auto d = MakeTerminalDialogs(pty.Slave(), pty.Slave());
  const Form form = PreferencesLikeForm();

  pty.Type("2\n");
  FormAnswer a = d->ShowForm(form);
  EXPECT_EQ(a.button, "");
  EXPECT_FALSE(a.fields[0].checked);
  EXPECT_TRUE(a.fields[1].checked) << "choosing a radio button unchecks its group";
  const std::string screen = pty.Screen();
  EXPECT_NE(screen.find("  1. (*) A standard modem"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  3. [ ] Use a proxy server  (not available)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  5. Password: (set)"), std::string::npos) << "not even its length";
  EXPECT_EQ(screen.find("secret"), std::string::npos) << "a password is never shown";
  EXPECT_EQ(screen.find("[h]"), std::string::npos) << "a disabled button is not offered";

  pty.Type("3\n4\nproxy.example\n");  // disabled field refused, then a text asked for
  a = d->ShowForm(form);
  EXPECT_EQ(a.button, "");
  EXPECT_EQ(a.fields[4].text, "proxy.example");
  EXPECT_FALSE(a.fields[3].checked);
  EXPECT_NE(pty.Screen().find("is not available now"), std::string::npos);

  // A password only at the hidden prompt: "N=TEXT" is refused for it.
  pty.Type("5=typed-in-view\n5\nhidden-one\n");
  a = d->ShowForm(form);
  EXPECT_EQ(a.fields[5].text, "hidden-one");
  EXPECT_NE(pty.Screen().find("A password is typed at a hidden prompt: enter 5 alone."), std::string::npos);

  pty.Type("4=\n");
  EXPECT_EQ(d->ShowForm(form).fields[4].text, "") << "N= clears a text";
  pty.Type("a\n");
  EXPECT_EQ(d->ShowForm(form).button, "adv");
  pty.Type("ok\n");
  EXPECT_EQ(d->ShowForm(form).button, FormAnswer::kOk);
  pty.HangUp();
  EXPECT_EQ(d->ShowForm(form).button, FormAnswer::kCancel) << "end of input closes with Cancel";
}

TEST(TerminalDialogs, ProgressIsOneLineRedrawnInPlace) {
  Pty pty;
  auto d = MakeTerminalDialogs(pty.Slave(), pty.Slave());
  auto p = d->Progress("Automatic Update");
  p->SetLabel("hidden before Show");
  p->Show();
  p->SetLabel("Downloading: html.pak");
  p->SetPercent("45%", 45);
  p->Close();
  const std::string screen = pty.Screen();
  EXPECT_NE(screen.find("Automatic Update\n"), std::string::npos);
  EXPECT_NE(screen.find("\rDownloading: html.pak  45%\x1b[K\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Downloading: html.pak\n"), std::string::npos) << "no new line until Close";
}

TEST(NoDialogs, EveryQuestionTakesItsClosingAnswer) {
  auto d = MakeNoDialogs();
  EXPECT_FALSE(d->Confirm("Do you want to proceed?"));
  EXPECT_EQ(d->ShowForm(PreferencesLikeForm()).button, FormAnswer::kCancel);
  Form ok_only;
  ok_only.hasCancel = false;
  EXPECT_EQ(d->ShowForm(ok_only).button, FormAnswer::kOk);
  EXPECT_FALSE(d->ChooseFile("Browse"));
}

TEST(FormInput, CommandsTable) {
  const Form form = PreferencesLikeForm();
  struct Case {
    const char* line;
    FormCommand::Kind kind;
    size_t field;
    const char* button;
  };
  const Case cases[] = {
      {"", FormCommand::Kind::kEmpty, 0, ""},
      {"   ", FormCommand::Kind::kEmpty, 0, ""},
      {"1", FormCommand::Kind::kField, 0, ""},
      {" 3 ", FormCommand::Kind::kField, 3, ""},  // the note is not numbered
      {"4=x=y", FormCommand::Kind::kField, 4, ""},
      {"6", FormCommand::Kind::kInvalid, 0, ""},
      {"0", FormCommand::Kind::kInvalid, 0, ""},
      {"99999999999999999999", FormCommand::Kind::kInvalid, 0, ""},
      {"1x", FormCommand::Kind::kInvalid, 0, ""},
      {"=1", FormCommand::Kind::kInvalid, 0, ""},
      {"O", FormCommand::Kind::kButton, 0, "ok"},
      {"cancel", FormCommand::Kind::kButton, 0, "cancel"},
      {"A", FormCommand::Kind::kButton, 0, "adv"},
      {"h", FormCommand::Kind::kInvalid, 0, ""},  // disabled button
      {"z", FormCommand::Kind::kInvalid, 0, ""},
      {"a=1", FormCommand::Kind::kInvalid, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const FormCommand cmd = ParseFormInput(c.line, form);
    EXPECT_EQ(cmd.kind, c.kind);
    if (c.kind == FormCommand::Kind::kField) {
      EXPECT_EQ(cmd.fieldIndex, c.field);
    }
    if (c.kind == FormCommand::Kind::kButton) {
      EXPECT_EQ(cmd.button, c.button);
    }
  }
  std::vector<FormField> fields = form.fields;
  FormCommand cmd = ParseFormInput("4=new", form);
  EXPECT_EQ(*cmd.value, "new");
  EXPECT_TRUE(ApplyFieldCommand(fields, cmd));
  EXPECT_EQ(fields[4].text, "new");
  // A password never in "N=TEXT", which stays on the screen.
  cmd = ParseFormInput("5=new", form);
  EXPECT_EQ(cmd.kind, FormCommand::Kind::kInvalid);
  EXPECT_FALSE(cmd.value.has_value());
}

TEST(ZenityForms, ArgumentsAndAnswersRoundTrip) {
  const Form form = PreferencesLikeForm();
  const std::vector<std::string> args = ZenityFormArgs(form);
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--extra-button=OK"));
  EXPECT_TRUE(has("--extra-button=Advanced..."));
  EXPECT_FALSE(has("--extra-button=Help")) << "disabled buttons are left out";
  EXPECT_TRUE(has("********")) << "a set password, not its length (6)";
  EXPECT_FALSE(has("******"));
  EXPECT_FALSE(has("secret"));
  EXPECT_TRUE(has("(not available)"));

  struct Case {
    int status;
    const char* out;
    ZenityFormResult::Kind kind;
    size_t field;
    const char* button;
  };
  const Case cases[] = {
      {0, "2\n", ZenityFormResult::Kind::kRow, 1, ""},
      {0, "5|6\n", ZenityFormResult::Kind::kRow, 4, ""},
      {0, "4\n", ZenityFormResult::Kind::kNothing, 0, ""},  // disabled
      {0, "3", ZenityFormResult::Kind::kNothing, 0, ""},    // a note
      {0, "", ZenityFormResult::Kind::kNothing, 0, ""},
      {0, "-1", ZenityFormResult::Kind::kNothing, 0, ""},
      {1, "", ZenityFormResult::Kind::kButton, 0, "cancel"},
      {1, "OK\n", ZenityFormResult::Kind::kButton, 0, "ok"},
      {1, "Advanced...\n", ZenityFormResult::Kind::kButton, 0, "adv"},
      {1, "Help\n", ZenityFormResult::Kind::kNothing, 0, ""},
      {143, "", ZenityFormResult::Kind::kButton, 0, "cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const ZenityFormResult r = ParseZenityFormAnswer(form, c.status, c.out);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == ZenityFormResult::Kind::kRow) {
      EXPECT_EQ(r.fieldIndex, c.field);
    }
    if (c.kind == ZenityFormResult::Kind::kButton) {
      EXPECT_EQ(r.button, c.button);
    }
  }
}

}  // namespace
}  // namespace ps5x::dialogs

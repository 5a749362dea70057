// The dialog layer: every message, question, progress window and form of the
// program goes through one Dialogs object, chosen once at start.
//
// Front ends:
// - terminal, when standard input is a terminal: messages are printed,
//   questions are Yes/No prompts, progress is one line redrawn in place, a
//   form is a list of numbered fields edited one command at a time;
// - desktop, when a display is present and zenity is installed: zenity's
//   message, question, progress and list windows, each started as a program
//   with an argument vector (never through a shell);
// - none otherwise: a message goes to the log, every question takes its
//   closing answer (No, Cancel) at once, forms close with Cancel.
//
// The logic of a dialog (which control is enabled, what a button does) lives
// in its model, outside this layer: a front end only shows a Form and reports
// what the user did with it. Live front ends (terminal, desktop) report each
// single change of a field at once, so the model can recompute the enabled
// states and show the form again.
//
// Texts are the product's 8-bit Windows-1252 texts; the desktop front end
// converts them to and from UTF-8 for zenity. "\r\n" inside a text is a line
// break.
//
// Threading: main thread only. Every call blocks until the user has answered
// (a modal dialog); the desktop and terminal front ends keep serving the main
// thread's messages while they wait, as a modal dialog's own loop would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::dialogs {

enum class MessageKind { kInformation, kWarning, kError };

// A field of a form. Check boxes and radio buttons hold `checked`; radio
// buttons of one `group` exclude each other (the model keeps them so). Text
// and password fields hold `text`; a password is never shown. A note is a line
// of text between the fields.
struct FormField {
  enum class Kind { kCheck, kRadio, kText, kPassword, kNote };
  std::string id;
  Kind kind = Kind::kNote;
  std::string caption;
  bool enabled = true;
  bool checked = false;
  std::string text;
  std::string group;
};

// A button of the form besides OK and Cancel. key: the letter that presses
// it on the terminal.
struct FormButton {
  std::string id;
  std::string caption;
  char key = 0;
  bool enabled = true;
};

struct Form {
  std::string caption;
  std::vector<std::string> intro;  // lines above the fields
  std::vector<FormField> fields;
  std::vector<FormButton> buttons;
  bool hasCancel = true;  // the advanced dialog has OK only
};

// What the user did with a form.
struct FormAnswer {
  static constexpr std::string_view kOk = "ok";
  static constexpr std::string_view kCancel = "cancel";
  // kOk, kCancel, the id of a pressed button, or empty when only a field
  // changed (the model updates itself and shows the form again).
  std::string button;
  std::vector<FormField> fields;  // the form's fields with the user's changes
};

// The "Automatic Update" display.
class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  virtual void Show() = 0;  // idempotent
  virtual void SetLabel(std::string_view label) = 0;
  // pcLabel: the text beside the bar ("45%", or empty); position 0..100.
  virtual void SetPercent(std::string_view pcLabel, int position) = 0;
  virtual void Close() = 0;  // idempotent; Show() opens it again
  virtual bool Visible() const = 0;
};

class Dialogs {
 public:
  enum class FrontEnd { kTerminal, kDesktop, kNone };
  virtual ~Dialogs() = default;

  virtual FrontEnd Kind() const = 0;
  // A message with one OK button.
  virtual void Message(MessageKind kind, std::string_view text) = 0;
  // A confirmation with Yes and No; true for Yes. Closing it counts as No.
  virtual bool Confirm(std::string_view text) = 0;
  // A progress window with this caption, not shown until Show().
  virtual std::unique_ptr<ProgressDisplay> Progress(std::string_view caption) = 0;
  // Shows the form until the user changes a field or presses a button.
  virtual FormAnswer ShowForm(const Form& form) = 0;
  // Asks for a file (the "Browse..." button); nullopt when none was chosen.
  virtual std::optional<std::string> ChooseFile(std::string_view caption) = 0;
  // Shows a long read-only text the user can select and copy.
  virtual void ShowText(std::string_view caption, std::string_view text) = 0;
};

// Chooses the front end as described at the top of this file.
std::unique_ptr<Dialogs> MakeDialogs(std::string_view title);

// The three front ends, for the program and its tests.
// Terminal: reads commands from inFd and writes to outFd (a terminal, or a
// pseudo-terminal in tests). End of input answers No and Cancel.
std::unique_ptr<Dialogs> MakeTerminalDialogs(int inFd, int outFd);
std::unique_ptr<Dialogs> MakeNoDialogs();
// Desktop: zenityPath is the zenity executable; title is every window's
// title unless a form or progress window brings its own caption.
std::unique_ptr<Dialogs> MakeDesktopDialogs(std::string zenityPath, std::string title);

}  // namespace ps5x::dialogs

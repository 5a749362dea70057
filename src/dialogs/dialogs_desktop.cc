// The desktop front end of the dialog layer: zenity windows, each started as
// a program with an argument vector (never through a shell), and the choice
// of the front end at start.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "dialogs/dialogs.h"
#include "dialogs/zenity_forms.h"
#include "platform/charset.h"
#include "platform/environment.h"
#include "platform/log.h"
#include "platform/message_loop.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ps5x::dialogs {

using platform::Cp1252ToUtf8;
using platform::EndProcess;
using platform::FindExecutable;
using platform::IntToStr;
using platform::IsMainThread;
using platform::Log;
using platform::MainQueue;
using platform::Process;
using platform::ReadStatus;
using platform::ReplaceAll;
using platform::SpawnOptions;
using platform::Utf8ToCp1252;
using platform::WaitProcess;

namespace {

using namespace std::chrono_literals;

// One turn of a modal wait before the main thread's messages are served again.
constexpr auto kWaitTurn = 50ms;
// How long a window that lost its standard output may take to exit.
constexpr auto kExitWait = 5000ms;

std::string PlainText(std::string_view text) { return Cp1252ToUtf8(ReplaceAll(text, "\r\n", "\n")); }

struct RunResult {
  int status = -1;  // exit status; -1 when zenity could not be started
  std::string output;
};

class DesktopDialogs : public Dialogs {
 public:
  DesktopDialogs(std::string zenity, std::string title) : zenity_(std::move(zenity)), title_(std::move(title)) {}

  FrontEnd Kind() const override { return FrontEnd::kDesktop; }

  void Message(MessageKind kind, std::string_view text) override {
    const char* type = kind == MessageKind::kError ? "--error" : kind == MessageKind::kWarning ? "--warning" : "--info";
    Run({type, "--no-markup", "--title=" + Cp1252ToUtf8(title_), "--text=" + PlainText(text)});
  }

  bool Confirm(std::string_view text) override {
    return Run({"--question", "--no-markup", "--title=" + Cp1252ToUtf8(title_), "--text=" + PlainText(text)}).status ==
           0;
  }

  std::unique_ptr<ProgressDisplay> Progress(std::string_view caption) override;

  FormAnswer ShowForm(const Form& form) override {
    FormAnswer answer;
    answer.fields = form.fields;
    for (;;) {
      const RunResult r = Run(ZenityFormArgs(form));
      const ZenityFormResult result = ParseZenityFormAnswer(form, r.status, r.output);
      if (result.kind == ZenityFormResult::Kind::kButton) {
        answer.button = result.button;
        return answer;
      }
      if (result.kind == ZenityFormResult::Kind::kNothing) continue;
      FormField& f = answer.fields[result.fieldIndex];
      switch (f.kind) {
        case FormField::Kind::kCheck: f.checked = !f.checked; break;
        case FormField::Kind::kRadio:
          for (FormField& other : answer.fields)
            if (other.kind == FormField::Kind::kRadio && other.group == f.group) other.checked = false;
          f.checked = true;
          break;
        case FormField::Kind::kText:
        case FormField::Kind::kPassword: {
          // A password never goes on zenity's command line, which every
          // user can read (ps, /proc): its entry starts empty, and an empty
          // answer keeps the password there is.
          const bool password = f.kind == FormField::Kind::kPassword;
          std::vector<std::string> args = {"--entry", "--title=" + Cp1252ToUtf8(form.caption)};
          if (password) {
            args.push_back("--text=" + PlainText(f.caption) + (f.text.empty() ? "" : " (empty keeps the current one)"));
            args.push_back("--hide-text");
          } else {
            args.push_back("--text=" + PlainText(f.caption));
            args.push_back("--entry-text=" + Cp1252ToUtf8(f.text));
          }
          const RunResult e = Run(args);
          if (e.status != 0) continue;  // the entry was cancelled: nothing changed
          std::string text = Utf8ToCp1252(e.output);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          if (!password || !text.empty()) f.text = text;
          break;
        }
        case FormField::Kind::kNote: continue;
      }
      answer.button.clear();
      return answer;
    }
  }

  std::optional<std::string> ChooseFile(std::string_view caption) override {
    const RunResult r = Run({"--file-selection", "--title=" + Cp1252ToUtf8(caption)});
    if (r.status != 0) return std::nullopt;
    std::string path = r.output;  // a path: bytes as the file system has them
    while (!path.empty() && path.back() == '\n') path.pop_back();
    if (path.empty()) return std::nullopt;
    return path;
  }

  void ShowText(std::string_view caption, std::string_view text) override {
    Run({"--text-info", "--title=" + Cp1252ToUtf8(caption), "--width=640", "--height=480"}, PlainText(text));
  }

 private:
  // Runs zenity with args and waits for it, serving the main thread's
  // messages meanwhile (a modal window's own loop).
  RunResult Run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {zenity_};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.pipeStdout = true;
    options.pipeStdin = input.has_value();
    options.quietStderr = true;
    std::string error;
    Process p = Process::Start(argv, options, &error);
    RunResult r;
    if (!p.Started()) {
      Log("zenity could not be started: " + error);
      return r;
    }
    if (input) {
      p.WriteStdin(*input);
      p.CloseStdin();
    }
    for (;;) {
      const ReadStatus s = p.ReadStdout(r.output, kWaitTurn);
      if (s == ReadStatus::kEndOfFile || s == ReadStatus::kError) break;
      if (IsMainThread()) MainQueue().ProcessMessages();
    }
    r.status = WaitProcess(p.Pid(), kExitWait).value_or(-1);
    return r;
  }

  std::string zenity_;
  std::string title_;
};

// zenity --progress reads "# label" lines and percentages on its standard
// input; closing it would leave the window waiting for its OK button, so
// Close() ends the process.
class DesktopProgress : public ProgressDisplay {
 public:
  DesktopProgress(std::string zenity, std::string caption) : zenity_(std::move(zenity)), caption_(std::move(caption)) {}
  ~DesktopProgress() override { Close(); }

  void Show() override {
    if (process_.Started()) return;
    SpawnOptions options;
    options.pipeStdin = true;
    options.quietStderr = true;
    process_ = Process::Start({zenity_, "--progress", "--no-cancel", "--title=" + Cp1252ToUtf8(caption_),
                               "--text=" + PlainText(label_), "--percentage=" + IntToStr(position_), "--width=360"},
                              options);
    if (!process_.Started()) Log("zenity could not be started for the progress window");
  }
  void SetLabel(std::string_view label) override {
    label_ = label;
    Send("# " + PlainText(Line()) + "\n");
  }
  void SetPercent(std::string_view pcLabel, int position) override {
    pc_ = pcLabel;
    position_ = position < 0 ? 0 : position > 100 ? 100 : position;
    Send(IntToStr(position_) + "\n# " + PlainText(Line()) + "\n");
  }
  void Close() override {
    if (!process_.Started()) return;
    const pid_t pid = process_.Pid();
    process_.CloseStdin();
    EndProcess(pid, std::chrono::milliseconds(1000));
    process_ = Process();
  }
  bool Visible() const override { return process_.Started(); }

 private:
  std::string Line() const { return pc_.empty() ? label_ : label_ + "   " + pc_; }
  void Send(const std::string& s) {
    if (process_.Started()) process_.WriteStdin(s);
  }

  std::string zenity_, caption_, label_, pc_;
  int position_ = 0;
  Process process_;
};

std::unique_ptr<ProgressDisplay> DesktopDialogs::Progress(std::string_view caption) {
  return std::make_unique<DesktopProgress>(zenity_, std::string(caption));
}

}  // namespace

std::unique_ptr<Dialogs> MakeDesktopDialogs(std::string zenityPath, std::string title) {
  return std::make_unique<DesktopDialogs>(std::move(zenityPath), std::move(title));
}

std::unique_ptr<Dialogs> MakeDialogs(std::string_view title) {
  if (::isatty(STDIN_FILENO)) return MakeTerminalDialogs(STDIN_FILENO, STDOUT_FILENO);
  if (platform::DisplayPresent()) {
    std::string zenity = FindExecutable("zenity");
    if (!zenity.empty()) return MakeDesktopDialogs(std::move(zenity), std::string(title));
  }
  return MakeNoDialogs();
}

}  // namespace ps5x::dialogs

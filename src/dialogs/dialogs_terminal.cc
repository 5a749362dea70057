// The terminal and the silent front ends of the dialog layer.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dialogs/dialogs.h"
#include "dialogs/form_input.h"
#include "platform/log.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace ps5x::dialogs {

using platform::IntToStr;
using platform::IsMainThread;
using platform::Log;
using platform::LowCase;
using platform::LowerCase;
using platform::MainQueue;
using platform::ReplaceAll;

namespace {

// How long one wait for input lasts before the main thread's messages are
// served again.
constexpr int kInputPollMs = 50;

// Texts use "\r\n" for a line break; the terminal wants "\n".
std::string ForTerminal(std::string_view text) { return ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n"); }

class TerminalIo {
 public:
  TerminalIo(int in, int out) : in_(in), out_(out) {}

  void Write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(out_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next line without its line break; nullopt at the end of input.
  std::optional<std::string> ReadLine(bool hidden = false) {
    EchoGuard guard(in_, hidden);
    for (;;) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (hidden) Write("\n");
        return line;
      }
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        return line;
      }
      pollfd p{in_, POLLIN, 0};
      const int r = ::poll(&p, 1, kInputPollMs);
      if (r < 0 && errno != EINTR) {
        eof_ = true;
        continue;
      }
      if (r > 0) {
        char chunk[512];
        const ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n > 0)
          buffer_.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
          eof_ = true;
      }
      // A modal wait keeps the main thread's timers and synchronised calls going.
      if (IsMainThread()) MainQueue().ProcessMessages();
    }
  }

 private:
  // Turns echo off while a password is typed on a real terminal.
  class EchoGuard {
   public:
    EchoGuard(int fd, bool hide) : fd_(fd) {
      if (hide && ::isatty(fd) && ::tcgetattr(fd, &saved_) == 0) {
        termios t = saved_;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
      }
    }
    ~EchoGuard() {
      if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }

   private:
    int fd_;
    termios saved_{};
    bool active_ = false;
  };

  int in_, out_;
  std::string buffer_;
  bool eof_ = false;
};

class TerminalProgress : public ProgressDisplay {
 public:
  TerminalProgress(TerminalIo& io, std::string caption) : io_(io), caption_(std::move(caption)) {}
  ~TerminalProgress() override { Close(); }

  void Show() override {
    if (visible_) return;
    visible_ = true;
    io_.Write(caption_ + "\n");
    Redraw();
  }
  void SetLabel(std::string_view label) override {
    label_ = label;
    Redraw();
  }
  void SetPercent(std::string_view pcLabel, int position) override {
    pc_ = pcLabel;
    (void)position;  // the percentage text says it on one line
    Redraw();
  }
  void Close() override {
    if (!visible_) return;
    visible_ = false;
    io_.Write("\n");
  }
  bool Visible() const override { return visible_; }

 private:
  // One line, redrawn in place: carriage return, the text, erase to its end.
  void Redraw() {
    if (!visible_) return;
    std::string line = "\r" + ForTerminal(label_);
    if (!pc_.empty()) line += "  " + pc_;
    line += "\x1b[K";
    io_.Write(line);
  }

  TerminalIo& io_;
  std::string caption_, label_, pc_;
  bool visible_ = false;
};

class TerminalDialogs : public Dialogs {
 public:
  TerminalDialogs(int in, int out) : io_(in, out) {}

  FrontEnd Kind() const override { return FrontEnd::kTerminal; }

  void Message(MessageKind kind, std::string_view text) override {
    const char* prefix = kind == MessageKind::kError ? "Error: " : kind == MessageKind::kWarning ? "Warning: " : "";
    io_.Write(std::string(prefix) + ForTerminal(text) + "\n");
  }

  bool Confirm(std::string_view text) override {
    io_.Write(ForTerminal(text) + "\n");
    for (;;) {
      io_.Write("Yes or No [y/n]: ");
      const auto line = io_.ReadLine();
      if (!line) {
        io_.Write("\n");
        return false;  // end of input closes the question: No
      }
      const std::string a = LowerCase(*line);
      if (a == "y" || a == "yes") return true;
      if (a == "n" || a == "no") return false;
    }
  }

  std::unique_ptr<ProgressDisplay> Progress(std::string_view caption) override {
    return std::make_unique<TerminalProgress>(io_, std::string(caption));
  }

  FormAnswer ShowForm(const Form& form) override {
    FormAnswer answer;
    answer.fields = form.fields;
    Render(form);
    for (;;) {
      io_.Write("> ");
      const auto line = io_.ReadLine();
      if (!line) {
        io_.Write("\n");
        answer.button = std::string(form.hasCancel ? FormAnswer::kCancel : FormAnswer::kOk);
        return answer;
      }
      FormCommand command = ParseFormInput(*line, form);
      switch (command.kind) {
        case FormCommand::Kind::kEmpty: continue;
        case FormCommand::Kind::kInvalid: io_.Write(ForTerminal(command.error) + "\n"); continue;
        case FormCommand::Kind::kButton: answer.button = command.button; return answer;
        case FormCommand::Kind::kField: {
          const FormField& f = answer.fields[command.fieldIndex];
          if (!f.enabled) {
            io_.Write("\"" + ForTerminal(f.caption) + "\" is not available now.\n");
            continue;
          }
          const bool textual = f.kind == FormField::Kind::kText || f.kind == FormField::Kind::kPassword;
          if (textual && !command.value) {
            io_.Write("New text for \"" + ForTerminal(f.caption) + "\": ");
            auto text = io_.ReadLine(f.kind == FormField::Kind::kPassword);
            if (!text) continue;
            command.value = *text;
          }
          if (!ApplyFieldCommand(answer.fields, command)) {
            io_.Write("That value does not fit \"" + ForTerminal(f.caption) + "\".\n");
            continue;
          }
          answer.button.clear();  // a change: the model shows the form again
          return answer;
        }
      }
    }
  }

  std::optional<std::string> ChooseFile(std::string_view caption) override {
    io_.Write(ForTerminal(caption) + " (full path, empty line for none): ");
    auto line = io_.ReadLine();
    if (!line || line->empty()) return std::nullopt;
    return line;
  }

  void ShowText(std::string_view caption, std::string_view text) override {
    io_.Write("---- " + ForTerminal(caption) + " ----\n" + ForTerminal(text) + "\n----\n");
  }

 private:
  void Render(const Form& form) {
    std::string out = "\n== " + ForTerminal(form.caption) + " ==\n";
    for (const std::string& l : form.intro) out += ForTerminal(l) + "\n";
    size_t number = 0;
    for (const FormField& f : form.fields) {
      if (f.kind == FormField::Kind::kNote) {
        out += "     " + ForTerminal(f.caption) + "\n";
        continue;
      }
      std::string n = IntToStr(static_cast<int64_t>(++number));
      out += std::string(n.size() < 3 ? 3 - n.size() : 0, ' ') + n + ". ";
      switch (f.kind) {
        case FormField::Kind::kCheck: out += f.checked ? "[x] " : "[ ] "; break;
        case FormField::Kind::kRadio: out += f.checked ? "(*) " : "( ) "; break;
        default: break;
      }
      out += ForTerminal(f.caption);
      if (f.kind == FormField::Kind::kText) out += " " + ForTerminal(f.text);
      if (f.kind == FormField::Kind::kPassword) out += f.text.empty() ? " (empty)" : " (set)";
      if (!f.enabled) out += "  (not available)";
      out += "\n";
    }
    out += "Commands: a number changes that field (N=TEXT sets a text); [o] OK";
    if (form.hasCancel) out += "  [c] Cancel";
    for (const FormButton& b : form.buttons) {
      if (!b.enabled || b.key == 0) continue;
      out += "  [";
      out += LowCase(b.key);
      out += "] " + ForTerminal(ReplaceAll(b.caption, "&", ""));
    }
    out += "\n";
    io_.Write(out);
  }

  TerminalIo io_;
};

class SilentProgress : public ProgressDisplay {
 public:
  void Show() override { visible_ = true; }
  void SetLabel(std::string_view label) override {
    if (label != label_) Log(std::string(label));
    label_ = label;
  }
  void SetPercent(std::string_view, int) override {}
  void Close() override { visible_ = false; }
  bool Visible() const override { return visible_; }

 private:
  std::string label_;
  bool visible_ = false;
};

class NoDialogs : public Dialogs {
 public:
  FrontEnd Kind() const override { return FrontEnd::kNone; }
  void Message(MessageKind kind, std::string_view text) override {
    const char* prefix = kind == MessageKind::kError ? "Error: " : kind == MessageKind::kWarning ? "Warning: " : "";
    Log(std::string(prefix) + ReplaceAll(text, "\r\n", " "));
  }
  bool Confirm(std::string_view text) override {
    Log(ReplaceAll(text, "\r\n", " ") + " -> No (no dialog)");
    return false;
  }
  std::unique_ptr<ProgressDisplay> Progress(std::string_view) override { return std::make_unique<SilentProgress>(); }
  FormAnswer ShowForm(const Form& form) override {
    FormAnswer a;
    a.fields = form.fields;
    a.button = std::string(form.hasCancel ? FormAnswer::kCancel : FormAnswer::kOk);
    return a;
  }
  std::optional<std::string> ChooseFile(std::string_view) override { return std::nullopt; }
  void ShowText(std::string_view, std::string_view) override {}
};

}  // namespace

std::unique_ptr<Dialogs> MakeTerminalDialogs(int inFd, int outFd) {
  return std::make_unique<TerminalDialogs>(inFd, outFd);
}

std::unique_ptr<Dialogs> MakeNoDialogs() { return std::make_unique<NoDialogs>(); }

}  // namespace ps5x::dialogs

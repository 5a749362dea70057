// A status line kept at the bottom of a terminal while log lines scroll above
// it: each log line clears the status line, is written with its line feed,
// and the status line is drawn again after it (carriage return and "erase to
// the end of the line", no cursor addressing).
//
// When the stream is not a terminal, log lines are written plainly and the
// status line is never drawn. Threading: any thread; one lock orders writes.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace ps5x::platform {

class TerminalStatusLine {
 public:
  // stream: usually stderr; whether it is a terminal is asked once here.
  explicit TerminalStatusLine(FILE* stream);
  // Erases the status line.
  ~TerminalStatusLine();

  bool IsTerminal() const { return terminal_; }
  void WriteLine(std::string_view line);
  // Replaces the status text and redraws it (terminal only).
  void SetStatus(std::string status);
  void Clear();

 private:
  FILE* stream_;
  bool terminal_;
  std::mutex mutex_;
  std::string status_;  // guarded by mutex_
};

}  // namespace ps5x::platform

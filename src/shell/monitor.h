// Monitor: the activity monitor. While it is open (the program's folder held
// "monitor.on" at start) it keeps the last kMaxLines log lines in memory
// (the log box), echoes each line to standard error, and, when standard error
// is a terminal, keeps the status line "Pending: N  Running: N  Sessions: N
// Events: N" below them. While it is closed, Log keeps nothing.
//
// MyExceptionHandler is the application's handler for exceptions that reach
// the main loop. Every such exception is reported (ErrorLine: in the box when
// the monitor is open, and on standard error in every case), so none passes
// unseen; with "monitor.on" it also shows the "Kaboom!" text through
// ShowError (standard error until the dialog layer sets its own).
//
// Threading: Log may be called from any thread (one lock guards the box);
// UpdateStatus and MyExceptionHandler run on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal_status.h"

namespace ps5x::shell {

// The numbers of the status line.
struct StatusCounts {
  int32_t Pending = 0;
  int32_t Running = 0;
  size_t Sessions = 0;
  size_t Events = 0;
};

class Monitor {
 public:
  // The box holds at most this many lines after an append.
  static constexpr size_t kMaxLines = 501;

  // programFolder with a trailing "/" (where "monitor.on" is looked for).
  explicit Monitor(std::string programFolder, FILE* errorStream = stderr);
  ~Monitor();

  // Opens the monitor (shows it): from now on lines are kept and echoed.
  void Open();
  // Closes it: lines written from now on are lost.
  void Close();
  bool Visible() const;

  void Log(std::string_view line);
  // A line a user must see whether or not the monitor is open: kept in the
  // box when it is open, and written once to the error stream either way.
  void Report(std::string_view line);
  // The box's lines, oldest first.
  std::vector<std::string> Lines() const;

  // The status line's text for these counts.
  static std::string StatusText(const StatusCounts& counts);
  // Refreshes the status line (when open).
  void UpdateStatus(const StatusCounts& counts);

  // The "Kaboom!" text of an exception (CR LF between its lines).
  static std::string KaboomText(std::exception_ptr error, std::string_view lastStatement);
  // The exception as one log line: "Error: " class name ": " message, then
  // " (LastCode: " statement ")" when a machine reported one.
  static std::string ErrorLine(std::exception_ptr error, std::string_view lastStatement);
  // Reports ErrorLine, then shows KaboomText when "monitor.on" exists in the
  // program's folder.
  void MyExceptionHandler(std::exception_ptr error, std::string_view lastStatement);
  // Where the error text goes; standard error by default.
  std::function<void(const std::string& text)> ShowError;

 private:
  // Appends line to the box when it is open; true when it did.
  bool Keep(std::string_view line);

  const std::string program_folder_;
  FILE* error_stream_;
  platform::TerminalStatusLine status_line_;
  mutable std::mutex mutex_;
  bool visible_ = false;           // guarded by mutex_
  std::deque<std::string> lines_;  // guarded by mutex_
};

}  // namespace ps5x::shell

#include "shell/monitor.h"

#include <cxxabi.h>

#include <cassert>
#include <cstdlib>
#include <typeinfo>

#include "platform/paths.h"
#include "shell/program_files.h"

namespace ps5x::shell {

Monitor::Monitor(std::string programFolder, FILE* errorStream)
    : program_folder_(std::move(programFolder)), error_stream_(errorStream), status_line_(errorStream) {
  ShowError = [this](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), error_stream_);
    std::fputs("\r\n", error_stream_);
    std::fflush(error_stream_);
  };
}

Monitor::~Monitor() { status_line_.Clear(); }

void Monitor::Open() {
  std::lock_guard lock(mutex_);
  visible_ = true;
}

void Monitor::Close() {
  {
    std::lock_guard lock(mutex_);
    visible_ = false;
  }
  status_line_.Clear();
}

bool Monitor::Visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool Monitor::Keep(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!visible_) return false;
  while (lines_.size() > kMaxLines - 1) lines_.pop_front();
  lines_.emplace_back(line);
  // Invariant: the box never holds more than kMaxLines lines.
  assert(lines_.size() <= kMaxLines);
  return true;
}

void Monitor::Log(std::string_view line) {
  if (Keep(line)) status_line_.WriteLine(line);
}

void Monitor::Report(std::string_view line) {
  Keep(line);
  status_line_.WriteLine(line);
}

std::vector<std::string> Monitor::Lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string Monitor::StatusText(const StatusCounts& c) {
  return "Pending: " + std::to_string(c.Pending) + "  Running: " + std::to_string(c.Running) +
         "  Sessions: " + std::to_string(c.Sessions) + "  Events: " + std::to_string(c.Events);
}

void Monitor::UpdateStatus(const StatusCounts& counts) {
  if (!Visible()) return;
  status_line_.SetStatus(StatusText(counts));
}

namespace {

struct ErrorParts {
  std::string className = "unknown";
  std::string message;
};

ErrorParts Describe(std::exception_ptr error) {
  ErrorParts parts;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    parts.className = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    parts.message = e.what();
  } catch (...) {
  }
  return parts;
}

}  // namespace

std::string Monitor::KaboomText(std::exception_ptr error, std::string_view lastStatement) {
  const ErrorParts e = Describe(error);
  return "Kaboom!\r\nClassName: " + e.className + "\r\nMessage: " + e.message +
         "\r\nLastCode: " + std::string(lastStatement);
}

std::string Monitor::ErrorLine(std::exception_ptr error, std::string_view lastStatement) {
  const ErrorParts e = Describe(error);
  std::string line = "Error: " + e.className + ": " + e.message;
  if (!lastStatement.empty()) line += " (LastCode: " + std::string(lastStatement) + ")";
  return line;
}

void Monitor::MyExceptionHandler(std::exception_ptr error, std::string_view lastStatement) {
  // Reported first: a dialog may wait for its OK for a long time.
  Report(ErrorLine(error, lastStatement));
  if (!platform::FileExists(program_folder_ + kMonitorMarker)) return;
  if (ShowError) ShowError(KaboomText(error, lastStatement));
}

}  // namespace ps5x::shell

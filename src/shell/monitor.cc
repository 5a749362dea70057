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

void Monitor::Log(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (!visible_) return;
    while (lines_.size() > kMaxLines - 1) lines_.pop_front();
    lines_.emplace_back(line);
    // Invariant: the box never holds more than kMaxLines lines.
    assert(lines_.size() <= kMaxLines);
  }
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

std::string Monitor::KaboomText(std::exception_ptr error, std::string_view lastStatement) {
  std::string className = "unknown";
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    className = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    message = e.what();
  } catch (...) {
  }
  return "Kaboom!\r\nClassName: " + className + "\r\nMessage: " + message + "\r\nLastCode: " +
         std::string(lastStatement);
}

void Monitor::MyExceptionHandler(std::exception_ptr error, std::string_view lastStatement) {
  if (!platform::FileExists(program_folder_ + kMonitorMarker)) return;
  if (ShowError) ShowError(KaboomText(error, lastStatement));
}

}  // namespace ps5x::shell

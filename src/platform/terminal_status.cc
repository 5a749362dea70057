#include "platform/terminal_status.h"

#include <unistd.h>

namespace ps5x::platform {

namespace {
constexpr std::string_view kEraseLine = "\r\x1b[K";
}

TerminalStatusLine::TerminalStatusLine(FILE* stream) : stream_(stream), terminal_(::isatty(::fileno(stream)) == 1) {}

TerminalStatusLine::~TerminalStatusLine() { Clear(); }

void TerminalStatusLine::WriteLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(line.size() + status_.size() + 8);
  if (terminal_ && !status_.empty()) out += kEraseLine;
  out += line;
  out += '\n';
  if (terminal_) out += status_;
  std::fwrite(out.data(), 1, out.size(), stream_);
  std::fflush(stream_);
}

void TerminalStatusLine::SetStatus(std::string status) {
  std::lock_guard lock(mutex_);
  if (!terminal_ || status == status_) return;
  status_ = std::move(status);
  std::string out(kEraseLine);
  out += status_;
  std::fwrite(out.data(), 1, out.size(), stream_);
  std::fflush(stream_);
}

void TerminalStatusLine::Clear() {
  std::lock_guard lock(mutex_);
  if (!terminal_ || status_.empty()) return;
  status_.clear();
  std::fwrite(kEraseLine.data(), 1, kEraseLine.size(), stream_);
  std::fflush(stream_);
}

}  // namespace ps5x::platform

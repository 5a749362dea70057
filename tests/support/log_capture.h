// Collects the lines of the program's log for the life of the object (the
// sink is put back to standard error when it goes). One at a time: the log
// has a single sink.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace ps5x::test {

class LogCapture {
 public:
  LogCapture() {
    platform::SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { platform::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Read them only while nothing else logs: the sink runs under the log's
  // own lock, not under one of this object's.
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string All() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace ps5x::test

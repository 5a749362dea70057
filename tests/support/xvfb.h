// A real X server for tests that open windows: Xvfb on a display it picks
// itself (-displayfd), so that tests running side by side never share one.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/process.h"

namespace ps5x::test {

// Xvfb for the life of the object; DISPLAY names it meanwhile.
class Xvfb {
 public:
  // screen: Xvfb's "WIDTHxHEIGHTxDEPTH".
  explicit Xvfb(const std::string& screen = "320x240x24") {
    platform::SpawnOptions o;
    o.pipeStdout = true;
    o.quietStderr = true;
    // -displayfd: the server picks a free display and writes its number.
    server_ = platform::Process::Start(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen, "-noreset"}, o);
    if (!server_.Started()) throw std::runtime_error("Xvfb did not start");
    std::string out;
    while (out.find('\n') == std::string::npos &&
           server_.ReadStdout(out, std::chrono::milliseconds(20000)) == platform::ReadStatus::kData) {
    }
    if (out.find('\n') == std::string::npos) throw std::runtime_error("Xvfb named no display");
    display_ = ":" + out.substr(0, out.find('\n'));
    const char* old = std::getenv("DISPLAY");
    saved_ = old ? old : "";
    had_ = old != nullptr;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (had_)
      ::setenv("DISPLAY", saved_.c_str(), 1);
    else
      ::unsetenv("DISPLAY");
    platform::EndProcess(server_.Pid());
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& Display() const { return display_; }

 private:
  platform::Process server_;
  std::string display_, saved_;
  bool had_ = false;
};

}  // namespace ps5x::test

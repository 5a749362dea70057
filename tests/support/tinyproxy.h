// A real HTTP proxy for tests: Debian's tinyproxy, run as a child process on
// a free port of 127.0.0.1 with a generated configuration in a temporary
// directory (no syslog, no log file in the tree: its output goes to a file in
// that directory). It accepts clients from 127.0.0.1 only and, when a user is
// given, requires basic authentication with that user and password.
//
// The constructor returns once the proxy accepts connections; the destructor
// stops it by its process id (SIGTERM, then SIGKILL after a few seconds) and
// reaps it. Create and destroy it on the same thread, one that outlives it:
// the child is also told to end when that thread ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace ps5x::test {

class TinyproxyProcess {
 public:
  static constexpr const char* kExecutable = "/usr/bin/tinyproxy";

  // Throws std::runtime_error when the proxy does not come up within a few
  // seconds (its output is in the message).
  explicit TinyproxyProcess(const std::string& user = "", const std::string& password = "");
  ~TinyproxyProcess();
  TinyproxyProcess(const TinyproxyProcess&) = delete;
  TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  uint16_t Port() const { return port_; }
  // What the proxy has written so far (its log), for failure messages.
  std::string Output() const;

 private:
  bool TryStart(const std::string& user, const std::string& password);
  void Stop();

  TempDir dir_{"ps5x-tinyproxy-"};
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ps5x::test

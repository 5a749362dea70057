// A small freedesktop notification service for tests: it owns the name
// org.freedesktop.Notifications on the session bus of this process's
// environment (a private one: run the test under dbus-run-session), records
// every Notify call, and emits ActionInvoked when the test clicks.
//
// Threading: its own thread runs a GLib main loop on a private context; the
// public calls may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ps5x::test {

class NotificationServer {
 public:
  struct Notification {
    uint32_t id = 0;
    std::string app, summary, body;
    std::vector<std::string> actions;
  };

  // Connects and asks for the name; Ready() tells whether it got it (within
  // the deadline), Error() why not.
  NotificationServer();
  ~NotificationServer();

  bool Ready() const;
  std::string Error() const;
  // What Notify has received so far.
  std::vector<Notification> Received() const;
  // Emits ActionInvoked(id, action), as a click on the notification does for
  // "default".
  void Invoke(uint32_t id, const std::string& action);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ps5x::test

// Notifications: desktop notifications through the freedesktop notification
// service (org.freedesktop.Notifications) on the user's session bus, and the
// click on one (its "default" action) reported back.
//
// The bus is reached through GDBus on a thread of this object's own, which
// runs a GLib main loop on a private context: the program's main thread never
// waits for the bus, and the signals of the service (ActionInvoked,
// NotificationClosed) arrive on that thread. The connection is made at the
// first Show and kept; without a session bus, or without a notification
// service on it, Show writes one log line and nothing else happens (no
// error reaches the caller: a notification is a courtesy).
//
// Threading: Show may be called from any thread; OnClicked runs on the
// notifier's thread (post to the main loop from it). The destructor ends
// the thread; no OnClicked runs after it has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ps5x::desktop {

// The name a notification carries as its application.
inline constexpr const char* kNotificationAppName = "Pellar Scout";
// How long a call to the service may take before it counts as failed.
inline constexpr int kNotificationCallTimeoutMs = 5000;

class Notifier {
 public:
  // clicked(target): the user clicked the notification that Show gave
  // target (the notification's "default" action).
  explicit Notifier(std::function<void(const std::string& target)> clicked);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Asks the service to show summary and body (UTF-8). Returns at once; the
  // outcome is logged.
  void Show(std::string summary, std::string body, std::string target);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ps5x::desktop

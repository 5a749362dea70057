#include "desktop/notifications.h"

#include <map>
#include <thread>
#include <utility>

#include <gio/gio.h>

#include "platform/log.h"

namespace ps5x::desktop {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The action a click on the notification itself invokes.
constexpr char kDefaultAction[] = "default";
// Notifications whose click is still remembered; the service tells when one
// closes, and a service that never does cannot make the list grow beyond
// this (the oldest is forgotten first).
constexpr size_t kMaxOpenNotifications = 64;

void LogNotShown(std::string_view why) { platform::Log(std::string("Desktop notification not shown: ").append(why)); }

}  // namespace

// Everything below except `thread`, `context` and `loop` is used by the
// notifier's thread only.
struct Notifier::State {
  std::function<void(const std::string&)> clicked;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GDBusConnection* connection = nullptr;
  guint subscription = 0;
  std::map<guint32, std::string> targets;  // notification id -> target of its click

  // Runs fn on the notifier's thread.
  void Post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    auto* task = new std::function<void()>(std::move(fn));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  // The session bus, connected at the first need (again after a failure:
  // the bus may have come since). Answers false after logging why.
  bool Connect() {
    if (connection) return true;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      connection =
          g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &error);
      g_free(address);
    }
    if (!connection) {
      LogNotShown(std::string("no session bus (") + (error ? error->message : "unknown") + ")");
      if (error) g_error_free(error);
      return false;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
           gpointer self) { static_cast<State*>(self)->OnSignal(signal, parameters); },
        this, nullptr);
    return true;
  }

  void OnSignal(std::string_view signal, GVariant* parameters) {
    guint32 id = 0;
    if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      auto it = targets.find(id);
      if (it != targets.end() && std::string_view(action) == kDefaultAction && clicked) clicked(it->second);
    } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      targets.erase(id);
    }
  }

  void Show(const std::string& summary, const std::string& body, std::string target) {
    if (!Connect()) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "Show");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    struct Call {
      State* self;
      std::string target;
    };
    g_dbus_connection_call(
        connection, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", kNotificationAppName, guint32(0), "", summary.c_str(), body.c_str(), &actions,
                      &hints, gint32(-1)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotificationCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (!reply) {
            LogNotShown(error ? error->message : "no answer");
            if (error) g_error_free(error);
            return;
          }
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          auto& targets = call->self->targets;
          targets[id] = std::move(call->target);
          if (targets.size() > kMaxOpenNotifications) targets.erase(targets.begin());
          platform::Log("Desktop notification shown (" + std::to_string(id) + ")");
        },
        new Call{this, std::move(target)});
  }

  void Close() {
    if (!connection) return;
    if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
    // Calls still waiting for their answer end now, with an error.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }
};

Notifier::Notifier(std::function<void(const std::string& target)> clicked) : state_(std::make_unique<State>()) {
  state_->clicked = std::move(clicked);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread([s = state_.get()] {
    g_main_context_push_thread_default(s->context);
    g_main_loop_run(s->loop);
    s->Close();
    // Replies still on their way end here, with their tasks.
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    g_main_context_pop_thread_default(s->context);
  });
}

Notifier::~Notifier() {
  state_->Post([s = state_.get()] { g_main_loop_quit(s->loop); });
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void Notifier::Show(std::string summary, std::string body, std::string target) {
  state_->Post([s = state_.get(), summary = std::move(summary), body = std::move(body),
                target = std::move(target)]() mutable { s->Show(summary, body, std::move(target)); });
}

}  // namespace ps5x::desktop

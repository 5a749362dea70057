#include "support/notification_server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gio.h>

namespace ps5x::test {

namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr auto kReadyLimit = std::chrono::seconds(20);
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

}  // namespace

struct NotificationServer::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool settled = false;  // guarded by mutex: Ready or Error known
  bool ready = false;
  std::string error;
  std::vector<Notification> received;

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;  // the server thread's
  std::thread thread;

  void Settle(bool ok, std::string why) {
    std::lock_guard lock(mutex);
    ready = ok;
    error = std::move(why);
    settled = true;
    cv.notify_all();
  }

  void Run() {
    g_main_context_push_thread_default(context);
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (address)
      connection =
          g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &e);
    g_free(address);
    GDBusNodeInfo* info = connection ? g_dbus_node_info_new_for_xml(kIntrospection, &e) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* p,
           GDBusMethodInvocation* call, gpointer self) { static_cast<State*>(self)->Call(method, p, call); },
        nullptr,
        nullptr,
        {}};
    if (info && g_dbus_connection_register_object(connection, kPath, info->interfaces[0], &vtable, this, nullptr, &e)) {
      // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is "primary owner".
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      Settle(result == 1, result == 1 ? "" : "the name is taken");
    } else {
      Settle(false, e ? e->message : "no session bus");
    }
    if (e) g_error_free(e);
    if (info) g_dbus_node_info_unref(info);
    g_main_loop_run(loop);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
  }

  void Call(std::string_view method, GVariant* p, GDBusMethodInvocation* call) {
    if (method == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
      return;
    }
    if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test", "ps5x", "1", "1.2"));
      return;
    }
    Notification n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(p, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    n.app = app;
    n.summary = summary;
    n.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(mutex);
      n.id = uint32_t(received.size() + 1);
      received.push_back(n);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", n.id));
  }
};

NotificationServer::NotificationServer() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, kReadyLimit, [&] { return state_->settled; })) state_->error = "no answer";
}

NotificationServer::~NotificationServer() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool NotificationServer::Ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

std::string NotificationServer::Error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

std::vector<NotificationServer::Notification> NotificationServer::Received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

void NotificationServer::Invoke(uint32_t id, const std::string& action) {
  struct Signal {
    State* s;
    uint32_t id;
    std::string action;
  };
  g_main_context_invoke_full(
      state_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* sig = static_cast<Signal*>(data);
        if (sig->s->connection)
          g_dbus_connection_emit_signal(sig->s->connection, nullptr, kPath, kName, "ActionInvoked",
                                        g_variant_new("(us)", sig->id, sig->action.c_str()), nullptr);
        return G_SOURCE_REMOVE;
      },
      new Signal{state_.get(), id, action}, [](gpointer data) { delete static_cast<Signal*>(data); });
}

}  // namespace ps5x::test

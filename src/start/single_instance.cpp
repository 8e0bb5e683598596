/*
 * Decides over the D-Bus session bus whether this process is an application's first instance, and
 * carries a later launch's arguments to it. claim registers the ExecuteCallback object on a
 * private GLib context served by a detached bus thread, waits for the registration result and only
 * then requests the bus name, so a later launch that finds the name owned finds the method served.
 * Calls from the same Unix user are answered at once and their argv and cwd passed to the
 * LaterLaunchInbox. send_later_launch makes that call from a connection of its own, using what
 * process_arguments and current_directory_text return.
 */
#include "start/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include "base/glib_ptr.h"
#include "base/json_text.h"
#include "base/threads.h"

namespace zb {
namespace {

// Must match the interface name in the introspection XML below, since the later launch calls the
// method under this name.
constexpr char kInterface[] = "org.SingleInstance.DBus";
constexpr char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// Holds the inbox by shared_ptr so it stays alive while the object is registered; the
// registration's free function deletes it.
struct Service {
  std::shared_ptr<LaterLaunchInbox> inbox;
};

// Only processes of the same user may hand arguments over: the session bus of
// a desktop is meant to be the user's own, but nothing stops a bus from
// accepting others.
bool caller_is_same_user(GDBusConnection* connection, const gchar* sender) {
  GErrorOut error;
  // Asks the bus daemon for the Unix user that owns the sender's connection; the call is
  // synchronous, so the bus thread waits for it.
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  // A failed lookup refuses the caller rather than letting it through.
  if (!reply) return false;
  guint32 uid = 0;
  g_variant_get(reply.get(), "(u)", &uid);
  return uid == getuid();
}

void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                    const gchar*, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no such method");
    return;
  }
  if (!caller_is_same_user(connection, sender)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                          "the caller belongs to another user");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // The "&s" strings borrow from `parameters`, which belong to the invocation; they are copied
  // into argv and cwd_text before the reply, which gives the invocation up.
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> argv;
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
  g_variant_iter_free(iter);
  // A missing cwd becomes the empty string.
  std::string cwd_text = cwd ? cwd : "";
  // Answer first: the later launch only waits to know it may exit.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Delivered on the bus thread after the reply; the inbox keeps it until a receiver is attached.
  service->inbox->deliver(std::move(argv), std::move(cwd_text));
}

// Only method calls are served; the interface has no properties to get or set.
const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

std::string lossy(std::string_view bytes) { return to_valid_utf8(bytes); }

}  // namespace

// Example: "org.demo.viewer" becomes "org.demo.viewer.SingleInstance".
std::string SingleInstance::bus_name(const std::string& identifier) {
  return identifier + ".SingleInstance";
}

// Object path elements may hold only letters, digits and underscores, so dots become slashes and
// hyphens underscores: "org.demo.my-app.SingleInstance" becomes "/org/demo/my_app/SingleInstance".
std::string SingleInstance::object_path(const std::string& bus_name) {
  std::string path = "/" + bus_name;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

SingleInstance::Claim SingleInstance::claim(const std::string& identifier) {
  GErrorOut error;
  auto connection = GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  // Without a session bus the result is NoService.
  if (!connection) return {};
  // The shared session connection ends the process when the bus goes away;
  // the window has no reason to die with it.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

  const std::string name = bus_name(identifier);
  const std::string path = object_path(name);
  auto inbox = std::make_shared<LaterLaunchInbox>();

  // The method is served on a bus thread of its own, so a later launch is
  // answered even while the main thread is busy.
  auto registered = std::make_shared<std::promise<bool>>();
  auto registered_future = registered->get_future();
  // The thread makes its new context the thread default before registering, so GDBus dispatches
  // the method calls on this thread and not on the main one.
  spawn_detached([connection, path, inbox, registered]() mutable {
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    // Set before registering so an attach that finds launches waiting already knows which context
    // to queue them on.
    inbox->set_bus_context(context.get());
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    auto* service = new Service{inbox};
    const guint id = g_dbus_connection_register_object(
        connection.get(), path.c_str(), node->interfaces[0], &kVTable, service,
        [](gpointer p) { delete static_cast<Service*>(p); }, nullptr);
    g_dbus_node_info_unref(node);
    // The main thread blocks on this answer at the future's get() below.
    registered->set_value(id != 0);
    if (id == 0) {
      g_main_context_pop_thread_default(context.get());
      return;
    }
    // Serves for as long as the process lives.
    GMainLoop* loop = g_main_loop_new(context.get(), FALSE);
    // The loop is never quit; the thread lives as long as the process.
    g_main_loop_run(loop);
  });
  if (!registered_future.get()) return {};

  // DBUS_NAME_FLAG_DO_NOT_QUEUE: we want to know now, not later.
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!reply) return {};
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  constexpr guint32 kPrimaryOwner = 1, kExists = 3, kAlreadyOwner = 4;
  // Already owning the name counts as being the first instance.
  if (result == kPrimaryOwner || result == kAlreadyOwner) return {Outcome::First, std::move(inbox)};
  if (result == kExists) return {Outcome::LaterLaunch, nullptr};
  // Any other reply leaves the outcome at NoService.
  return {};
}

void SingleInstance::send_later_launch(const std::string& identifier,
                                       const std::vector<std::string>& argv,
                                       const std::string& cwd) {
  GErrorOut error;
  // Opens a connection of its own to the session bus address rather than using the shared one.
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!address) return;
  auto connection = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
  const std::string name = bus_name(identifier);
  // NO_AUTO_START keeps the bus from starting a service to answer; the reply and any error are
  // ignored, since the caller exits either way.
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), name.c_str(), object_path(name).c_str(), kInterface, "ExecuteCallback",
      g_variant_new("(ass)", &args, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      nullptr, error.out()));
  (void)reply;
  // Flushed so the message has left before the process exits.
  g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
}

std::vector<std::string> process_arguments() {
  // The file holds each argument followed by a NUL. Example: "app\0\0-x\0" gives "app", "" and
  // "-x"; empty arguments are kept, and the final NUL adds no empty entry because `start` then
  // equals the size.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument without its NUL is still taken to the end.
    if (end == std::string::npos) end = all.size();
    argv.push_back(lossy(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return argv;
}

// getcwd itself: g_get_current_dir answers "/" when the directory can't be read.
std::string current_directory_text() {
  // Starts at 256 bytes and doubles on ERANGE; once the buffer is past 1 MiB it gives up, so the
  // largest buffer tried is 2 MiB.
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) break;
    // Any error other than ERANGE, such as a removed or unreadable directory, gives the empty
    // string.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  // Trims the buffer to the text getcwd wrote before its NUL.
  buffer.resize(std::strlen(buffer.c_str()));
  // Unlike the arguments, a non-UTF-8 directory is not made lossy: it gives the empty string.
  if (!g_utf8_validate(buffer.data(), static_cast<gssize>(buffer.size()), nullptr)) return {};
  return buffer;
}

}  // namespace zb

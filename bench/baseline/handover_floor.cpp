// The floor of a later launch: initialise GTK, make the one session-bus call
// that hands the arguments to the running instance, exit. Anything more that
// zunder-builder does in a later launch is its own cost.
//
//   zb_bench_handover_floor [ARG...]

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "base/glib_ptr.h"

int main(int argc, char** argv) {
  gtk_init(nullptr, nullptr);

  zb::GErrorOut error;
  auto connection =
      zb::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!connection) return 0;

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (int i = 0; i < argc; ++i) g_variant_builder_add(&args, "s", argv[i]);
  zb::GCharPtr cwd(g_get_current_dir());
  zb::GVariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), "app.corvane.builder.SingleInstance", "/app/corvane/builder/SingleInstance",
      "org.SingleInstance.DBus", "ExecuteCallback", g_variant_new("(ass)", &args, cwd.get()),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error.out()));
  return 0;
}

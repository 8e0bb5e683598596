// The engine's floor: the least GTK 3 + WebKitGTK 4.1 program that shows the
// start page from a custom scheme in a 1280 by 800 window, for comparing
// zunder-builder's start-up, memory and idle cost against.
//
//   zb_bench_baseline [URL]    (default: the start page, zunder://localhost/)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "base/glib_ptr.h"
#include "bench_assets.h"

namespace {

// Same scheme name and security as the program's, so the page runs in the
// same kind of origin.
constexpr char kScheme[] = "zunder";

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kBenchAssetCount; ++i) {
    const BenchAsset& asset = kBenchAssets[i];
    if (path != asset.path) continue;
    auto stream = zb::GObjectPtr<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(asset.data, static_cast<gssize>(asset.size), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(asset.size),
                                     asset.content_type);
    return;
  }
  zb::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(nullptr, nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);

  // Widgets belong to their containers; the window goes when it is closed.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zunder Builder");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "zunder://localhost/");

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

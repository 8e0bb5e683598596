/*
 * Builds a GTK window around a WebKit webview and lets any thread drive it. create_webview_window
 * runs on the main thread: it injects the page runtime script, connects the command bridge and
 * asset context, shapes the window from its settings, registers it under its label in the app core
 * and loads the first page. Every other WebviewWindow operation is posted to the main thread
 * through on_webview, which drops the work once the window's core is no longer alive. Signal
 * handlers share heap pairs of AppHandle and WindowCore, and destroying the last window ends the
 * GTK loop.
 */
#include "shell/webview_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/glib_ptr.h"
#include "shell/asset_scheme.h"
#include "shell/command_bridge.h"
#include "shell/downloads.h"
#include "shell/main_thread.h"
#include "shell/page_runtime.h"

namespace zb {

const std::string& WebviewWindow::label() const { return core_->label(); }

namespace {

// Runs `work` on the main thread with the live webview, if the window still exists.
Status on_webview(const std::shared_ptr<WindowCore>& core,
                  std::function<void(WindowCore&)> work) {
  // The lambda holds `core` by shared_ptr, so the WindowCore outlives the caller's handle until
  // the work has run, and alive() is checked on the main thread when the work runs, not when it is
  // posted. The returned Status comes from post_to_main, so it cannot report what `work` did.
  return post_to_main([core, work = std::move(work)] {
    if (core->alive() && core->webview) work(*core);
  });
}

// Set on a webview while it reloads after its page's process died.
constexpr char kRecovering[] = "zb-recovering";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Clearing the mark only once a load finishes means a page whose process dies mid-load stays
  // marked and is not reloaded again.
  if (event == WEBKIT_LOAD_FINISHED) g_object_set_data(G_OBJECT(view), kRecovering, nullptr);
  // Only a commit records the new address and drops the previous page's event subscriptions, which
  // are keyed by this window's core.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<std::pair<AppHandle, std::shared_ptr<WindowCore>>*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::optional<Url> url;
  if (uri) {
    auto parsed = parse_reported_url(uri);
    // An address that does not parse records no URL at all rather than keeping the previous one.
    if (parsed) url = std::move(parsed).value();
  }
  self->second->set_committed_url(std::move(url));
  self->first.core()->events.drop_page_subscriptions(self->second.get());
}

// The page's process can die under us (it ends itself when the session bus
// goes away, for one); a reload starts a new one, so the window stays usable.
// Once per death: a page whose process dies again before it has loaded would
// otherwise be reloaded for ever.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // A termination requested through the API is deliberate, so it is not undone by a reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Example: the process dies, the mark is set and the page reloads; if it dies again before
  // LOAD_FINISHED clears the mark, this returns and no further reload happens.
  if (g_object_get_data(G_OBJECT(view), kRecovering)) return;
  g_object_set_data(G_OBJECT(view), kRecovering, GINT_TO_POINTER(1));
  webkit_web_view_reload(view);
}

// New windows are never opened from a page; links that want one go through
// the opener script instead.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<std::pair<AppHandle, std::shared_ptr<WindowCore>>*>(data);
  auto& core = *self->first.core();
  // Marked first so that work already posted through on_webview sees alive() false and skips the
  // widgets GTK is tearing down.
  self->second->mark_destroyed();
  self->second->webview = nullptr;
  self->second->window = nullptr;
  bool last = false;
  {
    // The emptiness check is made under the same lock as the erase, so it cannot miss a window
    // registered in between.
    std::lock_guard lock(core.windows_mutex);
    core.windows.erase(self->second->label());
    last = core.windows.empty();
  }
  if (last) gtk_main_quit();
}

// Destroy notify for both connections; each connection owns its own pair, so each pair is deleted
// once.
void free_window_data(gpointer data, GClosure*) {
  delete static_cast<std::pair<AppHandle, std::shared_ptr<WindowCore>>*>(data);
}

}  // namespace

Status WebviewWindow::navigate(const Url& url) const {
  // A navigation whose condition always holds.
  return navigate_if(url, [] { return true; });
}

Status WebviewWindow::navigate_if(const Url& url, std::function<bool()> still_wanted) const {
  return on_webview(core_, [address = url.str(), still_wanted = std::move(still_wanted)](WindowCore& w) {
    // The condition runs on the main thread just before loading, so a caller can give up a
    // navigation that went stale while it was queued.
    if (!still_wanted()) return;
    webkit_web_view_load_uri(w.webview, address.c_str());
  });
}

Status WebviewWindow::run_script(std::string script) const {
  return run_script_if(std::move(script), [](const PageAddresses&) { return true; });
}

Status WebviewWindow::run_script_if(std::string script,
                                    std::function<bool(const PageAddresses&)> still_wanted) const {
  return on_webview(core_, [script = std::move(script),
                            still_wanted = std::move(still_wanted)](WindowCore& w) {
    PageAddresses page;
    // The predicate gets both the address the webview reports now and the one recorded at the last
    // commit, so it can compare them before the script runs.
    if (const char* uri = webkit_web_view_get_uri(w.webview)) page.active = parse_reported_url(uri);
    page.committed = w.committed_url();
    if (!still_wanted(page)) return;
    // Evaluated with no callback, so the script's result or exception is not passed back to the
    // caller.
    webkit_web_view_evaluate_javascript(w.webview, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

Status WebviewWindow::unminimize() const {
  return on_webview(core_, [](WindowCore& w) { gtk_window_deiconify(w.window); });
}

Status WebviewWindow::set_focus() const {
  return on_webview(core_, [](WindowCore& w) {
    GtkWidget* widget = GTK_WIDGET(w.window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // A window not yet realised has no GdkWindow and counts as not minimised.
    const bool minimised =
        gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // A minimised or hidden window is left as it is; restoring it is unminimize's job.
    if (minimised || !gtk_widget_get_visible(widget)) return;
    gtk_window_present(w.window);
  });
}

Result<Url> WebviewWindow::current_url() const {
  auto core = core_;
  // The address is read on the main thread, where the webview may be touched; nullopt stands for a
  // closed window or a webview with no address yet.
  auto address = call_on_main<std::optional<std::string>>([core]() -> std::optional<std::string> {
    if (!core->alive() || !core->webview) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(core->webview);
    if (!uri) return std::nullopt;
    return std::string(uri);
  });
  // The first check passes on a failure of the main-thread call itself, the second turns a missing
  // address into an error.
  if (!address) return std::move(address).take_error();
  if (!address.value()) return make_error("the webview has no address");
  return parse_reported_url(*address.value());
}

Status navigate_webview(const WebviewWindow& window, const Url& url) {
  return window.navigate(url);
}
Status navigate_webview_if(const WebviewWindow& window, const Url& url,
                           std::function<bool()> still_wanted) {
  return window.navigate_if(url, std::move(still_wanted));
}
Status run_page_script(const WebviewWindow& window, std::string script) {
  return window.run_script(std::move(script));
}
Status run_page_script_if(const WebviewWindow& window, std::string script,
                          std::function<bool(const PageAddresses&)> still_wanted) {
  return window.run_script_if(std::move(script), std::move(still_wanted));
}
Result<Url> current_page_url(const WebviewWindow& window) { return window.current_url(); }

Result<std::shared_ptr<WindowCore>> create_webview_window(const AppHandle& app,
                                                          const WindowSettings& settings) {
  // Must run on the main thread because it creates GTK widgets and writes the app core directly.
  ZB_ASSERT_MAIN_THREAD();
  auto& core = *app.core();
  auto window = std::make_shared<WindowCore>(settings.label);

  // Adopted, so this function's reference ends with the scope; the webview keeps the manager
  // through its property.
  auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The runtime, built with the app's bridge key, is injected at document start in the top frame
  // only, so it is in place before a page's own scripts on every load; the unique_ptr releases
  // this reference once the manager has added it.
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> script(
      webkit_user_script_new(page_runtime_script(core.bridge_key).c_str(),
                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_unref);
  webkit_user_content_manager_add_script(manager.get(), script.get());
  // The bridge is attached to the manager before the webview that uses it is created.
  connect_command_bridge(app, window, manager.get());

  WebKitWebContext* context = asset_web_context(app);
  ask_before_downloads(app, context);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager.get(),
                              "web-context", context, nullptr));
  window->webview = WEBKIT_WEB_VIEW(view);

  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = GTK_WINDOW(top);
  gtk_window_set_title(window->window, settings.title.c_str());
  gtk_window_set_default_size(window->window, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  gtk_window_set_resizable(window->window, settings.resizable);
  gtk_window_set_decorated(window->window, settings.decorations);
  gtk_window_set_deletable(window->window, settings.closable);
  gtk_window_set_keep_above(window->window, settings.always_on_top);
  gtk_window_set_keep_below(window->window, settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window->window, settings.skip_taskbar);
  gtk_window_set_accept_focus(window->window, settings.focusable);
  if (settings.center) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  window->box = GTK_BOX(box);
  gtk_box_pack_end(window->box, view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(top), box);

  using Data = std::pair<AppHandle, std::shared_ptr<WindowCore>>;
  // Each connection gets its own pair, which keeps the app handle and window core alive for as
  // long as that handler stays connected.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new Data(app, window),
                        free_window_data, GConnectFlags(0));
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  // No data: the recovery mark lives on the view object itself.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect_data(top, "destroy", G_CALLBACK(on_window_destroy), new Data(app, window),
                        free_window_data, GConnectFlags(0));

  {
    std::lock_guard lock(core.windows_mutex);
    // Assignment replaces any earlier window registered under the same label.
    core.windows[settings.label] = window;
  }

  if (core.app_menu) attach_menu_bar(app, *window, &*core.app_menu);

  // Example: a settings.url of "index.html" loads kAssetOrigin followed by "/index.html", so first
  // pages are always served by the asset scheme.
  const std::string first_page = std::string(kAssetOrigin) + "/" + settings.url;
  webkit_web_view_load_uri(window->webview, first_page.c_str());

  // Maximised and fullscreen states are applied before the window is shown; a window that is not
  // visible is never presented.
  if (settings.maximized) gtk_window_maximize(window->window);
  if (settings.fullscreen) gtk_window_fullscreen(window->window);
  if (settings.visible) {
    gtk_widget_show_all(top);
    if (settings.focus) gtk_window_present(window->window);
  }
  // Gives keyboard focus to the webview rather than to the box or menu bar.
  gtk_widget_grab_focus(view);
  return window;
}

}  // namespace zb

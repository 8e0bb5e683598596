/*
 * Builds menu descriptions on the main thread and turns them into GTK menu bars. The menu_*
 * creators run their construction through call_on_main, drawing generated ids from the app's
 * counter. attach_menu_bar renders a Menu into widgets at the top of a window's box and wires each
 * text item's activate signal to the app's handler list. set_app_menu stores the app menu and
 * reattaches it to the open windows.
 */
#include "shell/menu.h"

#include <gtk/gtk.h>

#include "shell/app_core.h"
#include "shell/main_thread.h"
#include "shell/webview_window.h"

namespace zb {
namespace {

// Each call takes a new number from the app core's atomic counter; a counter value of 7 gives
// "zb-menu-7".
std::string fresh_id(const AppHandle& app) {
  return "zb-menu-" + std::to_string(app.core()->next_menu_id.fetch_add(1));
}

// Menu elements are made by the main loop; the main thread itself makes them
// in place.
Result<MenuItem> make_on_main(std::function<MenuItem()> make) {
  // On the main thread, call_on_main runs make at once; on other threads it waits for the loop and
  // fails once the loop no longer takes requests.
  return call_on_main<MenuItem>(std::move(make));
}

// Owned by one activate signal connection and freed by free_activate when that connection goes
// away.
struct ActivateData {
  AppHandle app;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ActivateData*>(data);
  auto& core = *d->app.core();
  // The handler list stays locked while the handlers run.
  std::lock_guard lock(core.menu_handlers_mutex);
  // A handler must not call on_menu_event, which takes the same mutex on this thread.
  for (const auto& handler : core.menu_handlers) handler(d->app, MenuEvent{d->id});
}

void free_activate(gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }

// Strips the facility's '&' mnemonic marks ("&&" is a literal '&').
std::string without_mnemonic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // For example, "&File && Edit" becomes "File & Edit", and a lone '&' at the end is dropped.
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') out.push_back('&'), ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Returns a new widget, or nullptr for an item that shows nothing; every caller skips nullptr.
GtkWidget* render(const AppHandle& app, const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Submenu: {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      GtkWidget* menu = gtk_menu_new();
      // Children are rendered recursively, so nested submenus of any depth become nested GtkMenus.
      for (const auto& child : item.items) {
        if (GtkWidget* w = render(app, child)) gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
      return entry;
    }
    case MenuItem::Kind::Text: {
      GtkWidget* entry = gtk_menu_item_new_with_label(without_mnemonic(item.text).c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      // Each entry gets its own ActivateData, which is freed with the connection when the widget
      // is destroyed.
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate),
                            new ActivateData{app, item.id}, free_activate, GConnectFlags(0));
      return entry;
    }
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Quit:
      // GTK windows show no Quit item; the window's close button ends the program.
      return nullptr;
  }
  // Reached only for a Kind value outside the four cases.
  return nullptr;
}

}  // namespace

// The app is captured so that fresh_id runs on the main thread; a submenu's id is always
// generated.
Result<MenuItem> menu_submenu(const AppHandle& app, std::string text, bool enabled) {
  return make_on_main([app, text = std::move(text), enabled] {
    return MenuItem{MenuItem::Kind::Submenu, fresh_id(app), text, enabled, std::nullopt, {}};
  });
}

// The caller's id is kept as given and no id is drawn, so avoiding duplicate ids is up to the
// caller; menu events report this id.
Result<MenuItem> menu_text_item(const AppHandle& app, std::string id, std::string text,
                                bool enabled, std::optional<std::string> accelerator) {
  return make_on_main([id = std::move(id), text = std::move(text), enabled,
                       accelerator = std::move(accelerator)] {
    return MenuItem{MenuItem::Kind::Text, id, text, enabled, accelerator, {}};
  });
}

Result<MenuItem> menu_separator(const AppHandle& app) {
  return make_on_main([app] {
    return MenuItem{MenuItem::Kind::Separator, fresh_id(app), "", true, std::nullopt, {}};
  });
}

// Without a label, the text is "&Quit".
Result<MenuItem> menu_quit_item(const AppHandle& app, std::optional<std::string> label) {
  return make_on_main([app, label = std::move(label)] {
    return MenuItem{MenuItem::Kind::Quit, fresh_id(app), label.value_or("&Quit"), true,
                    std::nullopt, {}};
  });
}

Result<Menu> menu_new(const AppHandle& app) {
  return call_on_main<Menu>([app] { return Menu{fresh_id(app), {}}; });
}

// Only Submenu items hold children; appending to a text, separator or quit item fails and leaves
// the submenu unchanged.
Status menu_append(MenuItem& submenu, MenuItem item) {
  if (submenu.kind != MenuItem::Kind::Submenu) return make_error("only a submenu holds items");
  submenu.items.push_back(std::move(item));
  return {};
}

Status menu_append(Menu& menu, MenuItem item) {
  menu.items.push_back(std::move(item));
  return {};
}

// Any earlier bar is destroyed first, so a null menu or a window without a box ends up with no bar
// at all.
void attach_menu_bar(const AppHandle& app, WindowCore& window, const Menu* menu) {
  ZB_ASSERT_MAIN_THREAD();
  if (window.menu_bar) {
    gtk_widget_destroy(window.menu_bar);
    window.menu_bar = nullptr;
    window.shows_app_menu = false;
  }
  if (!menu || !window.box) return;
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& item : menu->items) {
    if (GtkWidget* w = render(app, item)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), w);
  }
  // The bar is moved to position 0 after packing, so it sits above whatever the box already holds.
  gtk_box_pack_start(window.box, bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(window.box, bar, 0);
  gtk_widget_show_all(bar);
  window.menu_bar = bar;
  window.shows_app_menu = true;
}

Status AppHandle::set_app_menu(Menu menu) const {
  ZB_ASSERT_MAIN_THREAD();
  auto& core = *core_;
  // Windows are copied out under the lock and attached after it is released, so no GTK work runs
  // under windows_mutex.
  std::vector<std::shared_ptr<WindowCore>> windows;
  {
    std::lock_guard lock(core.windows_mutex);
    for (const auto& [label, w] : core.windows) windows.push_back(w);
  }
  core.app_menu = std::move(menu);
  for (const auto& w : windows) {
    // A window is skipped only when it has a bar with shows_app_menu false; windows with no bar
    // get the new menu too.
    if (!w->menu_bar || w->shows_app_menu) attach_menu_bar(*this, *w, &*core.app_menu);
  }
  return {};
}

// Handlers may be added from any thread; they run when an item is activated, under the same mutex.
void AppHandle::on_menu_event(MenuEventHandler handler) const {
  std::lock_guard lock(core_->menu_handlers_mutex);
  core_->menu_handlers.push_back(std::move(handler));
}

}  // namespace zb

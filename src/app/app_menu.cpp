/*
 * Builds the application menu and turns its sign-out click into a background sign-out. Every item
 * is created before any is appended, so a failed creation returns before a menu is assembled; the
 * finished Account submenu goes into a new top-level menu that becomes the app's menu.
 */
#include "app/app_menu.h"

#include "app/account/sign_out.h"
#include "base/threads.h"
#include "shell/menu.h"

namespace zb {

Status build_app_menu(const AppHandle& app) {
  auto account = menu_submenu(app, "Account", true);
  if (!account) return std::move(account).take_error();
  auto sign_out_item = menu_text_item(app, "sign-out", "Sign out", true, std::nullopt);
  if (!sign_out_item) return std::move(sign_out_item).take_error();
  auto separator = menu_separator(app);
  if (!separator) return std::move(separator).take_error();
  auto quit = menu_quit_item(app, std::nullopt);
  if (!quit) return std::move(quit).take_error();

  ZB_TRY(menu_append(account.value(), std::move(sign_out_item).value()));
  ZB_TRY(menu_append(account.value(), std::move(separator).value()));
  ZB_TRY(menu_append(account.value(), std::move(quit).value()));

  auto menu = menu_new(app);
  if (!menu) return std::move(menu).take_error();
  ZB_TRY(menu_append(menu.value(), std::move(account).value()));
  return app.set_app_menu(std::move(menu).value());
}

void on_menu_event(const AppHandle& app, MenuEvent event) {
  if (event.id != "sign-out") return;
  // Sign-out reads and deletes the stored credential, so it runs off the main thread where clicks
  // arrive, with its own copy of the handle.
  spawn_detached([handle = app] { menu_sign_out_thread(handle); });
}

void menu_sign_out_thread(AppHandle app) { sign_out_from_menu(std::move(app)); }

}  // namespace zb

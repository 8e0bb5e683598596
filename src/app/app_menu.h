#pragma once

#include "base/result.h"
#include "shell/app.h"

namespace zb {

// "Account" with "Sign out" and a separator, as window "main"'s menu bar.
Status build_app_menu(const AppHandle& app);

// Menu clicks, on the main thread: "sign-out" starts a sign-out thread.
void on_menu_event(const AppHandle& app, MenuEvent event);

void menu_sign_out_thread(AppHandle app);

}  // namespace zb

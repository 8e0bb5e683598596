#pragma once

#include <memory>

#include "shell/app_core.h"

namespace zb {

// Main thread only: builds the GTK window and its webview for one window
// definition, registers it under its label and loads its first page.
Result<std::shared_ptr<WindowCore>> create_webview_window(const AppHandle& app,
                                                          const WindowSettings& settings);

// Main thread only: the window's menu bar shows `menu` (empty removes it).
void attach_menu_bar(const AppHandle& app, WindowCore& window, const Menu* menu);

}  // namespace zb

#include "app/main_window.h"

namespace zb {

// Finds the window labelled like the first configured window; with no configured windows there is
// none.
std::optional<WebviewWindow> main_window(const AppHandle& app) {
  const auto& windows = app.context().config.windows;
  if (windows.empty()) return std::nullopt;
  return get_window_by_label(app, windows.front().label);
}

}  // namespace zb

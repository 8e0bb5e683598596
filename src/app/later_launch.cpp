/*
 * Handles a later launch's arguments: deep links in them are handled, every window hears of them,
 * and an open main window is unminimized and focused.
 */
#include "app/later_launch.h"

#include "app/account/auth_callback.h"
#include "app/main_window.h"
#include "base/json_text.h"
#include "shell/deep_link.h"

namespace zb {

void on_second_instance(const AppHandle& app, std::vector<std::string> argv, std::string) {
  LaterLaunchScope this_launch;
  app.deep_link().handle_arguments(app, argv);
  (void)app.emit_to_all("deep-link-received", write_json_string_array(argv));
  if (auto window = main_window(app)) {
    (void)window->unminimize();
    (void)window->set_focus();
  }
}

}  // namespace zb

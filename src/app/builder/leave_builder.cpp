/*
 * Brings window "main" back from the hosted builder after a sign-out: on_signed_out starts a
 * thread that stops the refresh loop and every opening under way, then clears the page's JWT and
 * loads the start page through ports that real_leave_builder_ports binds to the shell.
 */
#include "app/builder/leave_builder.h"

#include <utility>

#include "app/builder/builder_origin.h"
#include "app/main_window.h"
#include "base/threads.h"
#include "shell/app_core.h"

namespace zb {

// The key goes between double quotes as it stands, so it must hold no quote or backslash.
std::string removal_script() {
  return std::string("try { localStorage.removeItem(\"") + kPageStorageKey +
         "\"); } catch (e) {}";
}

Url start_page_url() {
  // A constant that failed to parse would end the program through fatal.
  auto url = parse_url(std::string(kAssetOrigin) + "/");
  if (!url) fatal("a constant URL parses");
  return std::move(url).value();
}

void leave_builder_with(const LeaveBuilderPorts& ports, RefreshLoop& state) {
  {
    std::lock_guard lock(state.mutex);
    // Set before the lock is let go: an opening that takes it next must find
    // its flag set and leave the window alone.
    if (auto flag = std::exchange(state.stop, std::nullopt)) flag->set();
    // Setting each opening's flag makes its take_over return false and its queued navigation be
    // dropped, so no opening started before this point takes over the window.
    for (const auto& opening : std::exchange(state.openings, {})) opening.set();
  }

  auto window = ports.main_window();
  if (!window) return;
  const Url start_page = start_page_url();
  auto current = ports.current_url(*window);
  if (current) {
    if (is_on_origin(current, ports.builder_origin())) {
      (void)ports.run_page_script(*window, removal_script());
    }
    // The start page already showing means nothing to load; an unreadable address falls through to
    // navigate.
    if (same_origin(current.value(), start_page)) return;
  }
  (void)ports.navigate(*window, start_page);
}

LeaveBuilderPorts real_leave_builder_ports(const AppHandle& app) {
  return LeaveBuilderPorts{
      .main_window = [app] { return main_window(app); },
      .current_url = [](const WebviewWindow& window) { return current_page_url(window); },
      .builder_origin = [] { return builder_origin(); },
      .run_page_script = [](const WebviewWindow& window,
                            std::string script) { return run_page_script(window, std::move(script)); },
      .navigate = [](const WebviewWindow& window,
                     const Url& url) { return navigate_webview(window, url); },
  };
}

void leave_builder(AppHandle app) {
  leave_builder_with(real_leave_builder_ports(app), refresh_loop_state(app));
}

void leave_builder_thread(AppHandle app) { leave_builder(std::move(app)); }

void on_signed_out(const AppHandle& app, const Event& event) {
  spawn_detached([app] { leave_builder_thread(app); });
}

}  // namespace zb

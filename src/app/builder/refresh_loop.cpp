#include "app/builder/refresh_loop.h"

#include <cerrno>
#include <ctime>

#include "app/builder/builder_origin.h"
#include "app/main_window.h"
#include "base/json_text.h"
#include "base/threads.h"
#include "oauth/credential_store.h"
#include "oauth/identity_client.h"

namespace zb {
namespace {

void refresh_attempt(const RefreshPorts& ports, const StopFlag& flag) {
  auto window = ports.main_window();
  if (!window) return;
  const std::string origin = ports.builder_origin();
  if (!is_on_origin(ports.current_url(*window), origin)) return;
  auto token = ports.read_bearer_token();
  if (!token || !token.value()) return;
  auto jwt = ports.mint_jwt(*token.value());
  if (!jwt) return;
  if (flag.is_set()) return;
  // The page may have moved on while the JWT was minted.
  if (!is_on_origin(ports.current_url(*window), origin)) return;
  // Checked again on the main thread: a sign-out sets the flag before it posts
  // the removal, and a script still queued then would run after the removal;
  // a navigation to another site may have been queued after the check above.
  (void)ports.run_page_script(*window, token_script(jwt.value()),
                              [flag, origin](const PageAddresses& page) {
                                return !flag.is_set() && page_is_on_origin(page, origin);
                              });
}

}  // namespace

RefreshLoop& refresh_loop_state(const AppHandle& app) { return app.state<RefreshLoop>(); }

void sleep_one_second() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  // An absolute deadline makes a resumed sleep last exactly what remains.
  for (;;) {
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (rc == 0) return;
    if (rc != EINTR) fatal("the refresh loop's one-second sleep failed");
  }
}

std::string token_script(std::string_view jwt) {
  std::string script = "(() => { const t = ";
  script += write_json_string(jwt);
  script += "; try { localStorage.setItem(\"";
  script += kPageStorageKey;
  script += "\", t); } catch (e) {} window.postMessage({ type: \"";
  script += kTokenMessageType;
  script += "\", token: t }, window.location.origin); })();";
  return script;
}

void refresh_loop_with(const RefreshPorts& ports, const StopFlag& flag) {
  int sleeps = 0;
  for (;;) {
    if (flag.is_set()) return;
    ++sleeps;
    ports.sleep_one_second();
    if (sleeps < kSleepsPerRefresh) continue;
    refresh_attempt(ports, flag);
    if (flag.is_set()) return;
    sleeps = 0;
  }
}

RefreshPorts real_refresh_ports(const AppHandle& app) {
  return RefreshPorts{
      .sleep_one_second = [] { sleep_one_second(); },
      .main_window = [app] { return main_window(app); },
      .builder_origin = [] { return builder_origin(); },
      .current_url = [](const WebviewWindow& window) { return current_page_url(window); },
      .read_bearer_token = [] { return read_bearer_token(); },
      .mint_jwt = [](std::string_view bearer_token) { return mint_jwt(bearer_token); },
      .run_page_script =
          [](const WebviewWindow& window, std::string script,
             std::function<bool(const PageAddresses&)> still_wanted) {
            return run_page_script_if(window, std::move(script), std::move(still_wanted));
          },
  };
}

void refresh_loop(const AppHandle& app, StopFlag flag) {
  refresh_loop_with(real_refresh_ports(app), flag);
}

void refresh_thread(AppHandle app, StopFlag flag) { refresh_loop(app, std::move(flag)); }

}  // namespace zb

#include "app/builder/open_builder.h"

#include "app/builder/builder_origin.h"
#include "base/threads.h"
#include "oauth/credential_store.h"
#include "oauth/identity_client.h"

namespace zb {

void open_builder_with(const OpenBuilderPorts& ports, RefreshLoop& state) {
  auto token = ports.read_bearer_token();
  if (!token || !token.value()) return;
  auto jwt = ports.mint_jwt(*token.value());
  if (!jwt) return;
  auto window = ports.main_window();
  if (!window) return;
  // The JWT goes in as it is; the parser normalises the address like any other.
  auto address = parse_url(ports.builder_origin() + "/#token=" + jwt.value());
  if (!address) return;
  if (!ports.navigate(*window, address.value())) return;

  StopFlag flag;
  {
    std::lock_guard lock(state.mutex);
    if (state.stop) state.stop->set();
    state.stop = flag;
  }
  ports.start_refresh(flag);
}

OpenBuilderPorts real_open_builder_ports(const AppHandle& app) {
  return OpenBuilderPorts{
      .read_bearer_token = [] { return read_bearer_token(); },
      .mint_jwt = [](std::string_view bearer_token) { return mint_jwt(bearer_token); },
      .main_window = [app] { return get_window_by_label(app, "main"); },
      .builder_origin = [] { return builder_origin(); },
      .navigate = [](const WebviewWindow& window,
                     const Url& url) { return navigate_webview(window, url); },
      .start_refresh =
          [app](const StopFlag& flag) {
            spawn_detached([app, flag] { refresh_thread(app, flag); });
          },
  };
}

void open_builder(const AppHandle& app) {
  open_builder_with(real_open_builder_ports(app), refresh_loop_state(app));
}

void open_builder_thread(AppHandle app) { open_builder(app); }

void on_signed_in(const AppHandle& app, const Event& event) {
  spawn_detached([app] { open_builder_thread(app); });
}

}  // namespace zb

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/builder/refresh_loop.h"
#include "base/result.h"
#include "base/url.h"
#include "shell/app.h"

namespace zb {

struct OpenBuilderPorts {
  std::function<Result<std::optional<std::string>>()> read_bearer_token;
  std::function<Result<std::string>(std::string_view bearer_token)> mint_jwt;
  std::function<std::optional<WebviewWindow>()> main_window;
  std::function<std::string()> builder_origin;
  // `still_wanted` is asked on the main thread right before the load starts.
  std::function<Status(const WebviewWindow&, const Url&, std::function<bool()> still_wanted)> navigate;
  // Starts the refresh thread for `flag` with its own clone of the handle.
  std::function<void(const StopFlag& flag)> start_refresh;
};

OpenBuilderPorts real_open_builder_ports(const AppHandle& app);

// Mints a JWT, sends window "main" to the builder origin + "/#token=" + JWT and
// replaces the running refresh loop with a new one. Any failure ends it
// silently; a refused navigation leaves the running loop in place. A leaving
// of the builder that comes while the opening is under way ends it: no
// navigation after that, no new loop.
void open_builder_with(const OpenBuilderPorts& ports, RefreshLoop& state);

void open_builder(const AppHandle& app);

// Body of the opening thread (at start-up and after each "signed-in").
void open_builder_thread(AppHandle app);

// Listener of "signed-in": runs on the emitting thread inside the emit, so it
// only starts an opening thread.
void on_signed_in(const AppHandle& app, const Event& event);

}  // namespace zb

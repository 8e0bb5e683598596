#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/builder/refresh_loop.h"
#include "base/result.h"
#include "base/url.h"
#include "shell/app.h"

namespace zb {

// Removes the builder page's stored JWT, ignoring a storage that refuses.
std::string removal_script();

// The root of the embedded-asset origin, where the start page is served.
Url start_page_url();

struct LeaveBuilderPorts {
  std::function<std::optional<WebviewWindow>()> main_window;
  std::function<Result<Url>(const WebviewWindow&)> current_url;
  std::function<std::string()> builder_origin;
  std::function<Status(const WebviewWindow&, std::string script)> run_page_script;
  std::function<Status(const WebviewWindow&, const Url&)> navigate;
};

LeaveBuilderPorts real_leave_builder_ports(const AppHandle& app);

// Stops the refresh loop and every opening under way, removes the page's JWT
// when the builder is shown and brings window "main" back to the start page
// unless a page of the start page's origin is already shown. Failures are
// dropped.
void leave_builder_with(const LeaveBuilderPorts& ports, RefreshLoop& state);

void leave_builder(AppHandle app);

void leave_builder_thread(AppHandle app);

// Listener of "signed-out": only starts a leaving thread.
void on_signed_out(const AppHandle& app, const Event& event);

}  // namespace zb

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace zb {

// Listener of the deep-link facility's new-URL event.
void on_deep_link_new_url(const AppHandle& app, const Event& event);
// Listener of "deep-link-received".
void on_deep_link_received(const AppHandle& app, const Event& event);

// Parses a candidate callback address and starts one token exchange for it.
void handle_auth_callback(const AppHandle& app, std::string_view address);

// Consumes the pending sign-in of `state`, trades the code for a bearer token,
// stores it and announces "signed-in"; every failure becomes "sign-in-error".
void exchange_code_for_token(AppHandle app, std::string code, std::string state);

void emit_sign_in_error(const AppHandle& app, std::string_view message);

// One later launch delivers a lone callback address twice: through the
// deep-link facility and again inside "deep-link-received". While a later
// launch is dispatched on this thread, an address the first delivery handled
// is not handled again by the second, so one callback makes one exchange.
class LaterLaunchScope {
 public:
  LaterLaunchScope();
  ~LaterLaunchScope();
  LaterLaunchScope(const LaterLaunchScope&) = delete;
  LaterLaunchScope& operator=(const LaterLaunchScope&) = delete;
};

}  // namespace zb

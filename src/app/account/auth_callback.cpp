/*
 * Turns sign-in callback addresses from the two deep-link events into one token exchange each, run
 * on a detached thread, and tells every window the outcome as "signed-in" or "sign-in-error".
 * While a LaterLaunchScope lives on the dispatching thread, the new-URL listener records each
 * callback address it handles and the "deep-link-received" listener skips one that matches.
 */
#include "app/account/auth_callback.h"

#include <algorithm>
#include <optional>

#include "base/json_text.h"
#include "base/threads.h"
#include "base/url.h"
#include "oauth/callback_address.h"
#include "oauth/credential_store.h"
#include "oauth/identity_client.h"
#include "oauth/pending_sign_in.h"

namespace zb {
namespace {

// Addresses the deep-link step handed on during the later launch this thread
// is dispatching; none outside one.
thread_local std::optional<std::vector<std::string>> t_launch_callbacks;

// The parser's text of the address, or the address unchanged when it doesn't parse.
std::string normalised(std::string_view address) {
  auto url = parse_url(address);
  return url ? url.value().str() : std::string(address);
}

}  // namespace

// The list exists only while a scope lives, so a dispatch outside one records and skips nothing.
LaterLaunchScope::LaterLaunchScope() { t_launch_callbacks.emplace(); }
LaterLaunchScope::~LaterLaunchScope() { t_launch_callbacks.reset(); }

void emit_sign_in_error(const AppHandle& app, std::string_view message) {
  (void)app.emit_to_all("sign-in-error", write_json_string(message));
}

void on_deep_link_new_url(const AppHandle& app, const Event& event) {
  auto addresses = read_new_url_addresses(event.payload);
  if (!addresses) return;
  for (const auto& address : *addresses) {
    // Every address still goes to handle_auth_callback, which drops non-callback ones itself.
    if (t_launch_callbacks && is_callback_address(address)) t_launch_callbacks->push_back(address);
    handle_auth_callback(app, address);
  }
}

void on_deep_link_received(const AppHandle& app, const Event& event) {
  // Only the payload's first callback address is looked at.
  auto address = first_callback_address(event.payload);
  if (!address) return;
  if (t_launch_callbacks &&
      std::find(t_launch_callbacks->begin(), t_launch_callbacks->end(), normalised(*address)) !=
          t_launch_callbacks->end()) {
    return;
  }
  handle_auth_callback(app, *address);
}

void handle_auth_callback(const AppHandle& app, std::string_view address) {
  if (!is_callback_address(address)) return;
  auto params = parse_callback_query(address);
  if (!params) {
    emit_sign_in_error(app, params.error());
    return;
  }
  // Code and state are moved into the thread, so the exchange owns them after this listener
  // returns.
  spawn_detached([app, code = std::move(params.value().code),
                  state = std::move(params.value().state)]() mutable {
    exchange_code_for_token(app, std::move(code), std::move(state));
  });
}

void exchange_code_for_token(AppHandle app, std::string code, std::string state) {
  auto verifier = pending_sign_in_store().take_for_exchange(state);
  if (!verifier) return emit_sign_in_error(app, verifier.error());

  auto token = request_bearer_token(code, verifier.value());
  if (!token) return emit_sign_in_error(app, token.error());

  auto entry = credential_entry();
  if (!entry) return emit_sign_in_error(app, entry.error());
  if (auto stored = entry.value().set_password(token.value()); !stored.ok())
    return emit_sign_in_error(app, stored.error());

  (void)app.emit_to_all("signed-in", "null");
}

}  // namespace zb

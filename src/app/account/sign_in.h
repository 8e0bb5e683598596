#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace zb {

// Starts a browser sign-in: records a pending sign-in under a fresh state and
// hands the identity service's authorisation address to the system browser.
// Fails only with the opener's error; the pending entry then just expires.
Status sign_in_start(const AppHandle& app, const std::optional<std::string>& provider);

}  // namespace zb

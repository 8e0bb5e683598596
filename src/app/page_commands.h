#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "shell/invoke_request.h"

namespace zb {

// The program's page commands: current_jwt, sign_in_start and sign_out.
bool dispatch_command(InvokeRequest request);

// Reads the stored bearer token and mints a JWT from it: none when no token
// is stored. Blocks; runs on the worker pool.
Result<std::optional<std::string>> current_jwt_blocking();

}  // namespace zb

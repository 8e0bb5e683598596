#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_context_types.h"

namespace zb {

// The Content-Security-Policy sent with a served page: the configured policy
// with the page's script hashes added to "script-src" and its style hashes to
// "style-src". A directive gains "'self'" when it gets a hash, so the page's own
// files stay allowed; a directive without hashes, and every other directive,
// is passed on as configured.
std::string served_policy(std::string_view configured_policy, const std::vector<CspHash>& hashes);

}  // namespace zb

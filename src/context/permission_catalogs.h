#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/app_context_types.h"

namespace zb {

// The twelve permission catalogues: "core", the nine core facilities, the
// deep-link facility and the opener, keyed in byte order.
std::map<std::string, PermissionCatalog> build_permission_catalogs();

// "allow-" or "deny-" is followed by the command with every '_' written '-'.
std::string permission_identifier(std::string_view prefix, std::string_view command);

}  // namespace zb

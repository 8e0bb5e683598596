#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/app_context_types.h"

namespace zb {

// The grant of context/capabilities/default.json (window "main", local pages,
// "core:default"), resolved over the catalogues into single facility commands
// when the program is built: 92 keys.
std::map<std::string, std::vector<CommandGrant>> build_allowed_command_table();

}  // namespace zb

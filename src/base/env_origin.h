#pragma once

#include <string>
#include <string_view>

namespace zb {

// An origin override read from the environment at every call: Unicode
// White_Space trimmed from both ends, then trailing '/' removed one at a time
// (what that uncovers stays). Unset, not UTF-8 or empty afterwards gives the
// built-in origin.
std::string origin_from_env(const char* variable, std::string_view built_in);

// The same rules on a given value (nullptr for unset).
std::string trim_origin(const char* value, std::string_view built_in);

}  // namespace zb

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zb {

// A JSON string literal in the exact form the pages and the identity service
// receive: '"' and '\' escaped, \b \t \n \f \r, other controls as \u00xx,
// everything else (also '/' and non-ASCII) copied as UTF-8.
std::string write_json_string(std::string_view text);

// A compact JSON array of string literals: ["a","b"].
std::string write_json_string_array(const std::vector<std::string>& items);

// Replaces each maximal invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace zb

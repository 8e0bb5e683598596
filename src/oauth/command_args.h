#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zb {

// A page command's arguments carried as raw bytes instead of JSON.
struct CommandBytes {
  std::vector<uint8_t> bytes;
};

// A page command's arguments as the command bridge hands them over.
using CommandArgs = std::variant<nlohmann::json, CommandBytes>;

// "invalid args `{argument}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view argument, std::string_view command,
                              std::string_view detail);

// How the JSON reader names a value of the wrong type: "boolean `true`",
// "integer `5`", "floating point `1.5`", "sequence", "map", ...
std::string describe_unexpected_json(const nlohmann::json& value);

// The member `key` of an object argument as an optional string: a string (also
// "") is the value; null, absent or arguments that are not an object give
// none; any other type, or a bytes payload, is the argument-error text.
Result<std::optional<std::string>> read_optional_string_argument(const CommandArgs& args,
                                                                 std::string_view command,
                                                                 std::string_view key);

// `provider` of `sign_in_start`.
Result<std::optional<std::string>> read_provider_argument(const CommandArgs& args);

}  // namespace zb

/*
 * Turns a page command's arguments into values or into argument-error texts.
 * read_optional_string_argument rejects byte payloads and reads one object member; for a wrong
 * type it names the value through describe_unexpected_json and wraps that with invalid_args_text,
 * and read_provider_argument applies it to the provider of sign_in_start.
 */
#include "oauth/command_args.h"

#include "oauth/value_text.h"

namespace zb {

std::string invalid_args_text(std::string_view argument, std::string_view command,
                              std::string_view detail) {
  std::string text = "invalid args `";
  text += argument;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += detail;
  return text;
}

std::string describe_unexpected_json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  // Signed and unsigned integers are read at their own types, so a large unsigned value is shown
  // as it is.
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return unexpected_boolean(value.get<bool>());
    case Type::number_integer:
      return unexpected_integer(value.get<int64_t>());
    case Type::number_unsigned:
      return unexpected_integer(value.get<uint64_t>());
    case Type::number_float:
      return unexpected_float(value.get<double>());
    case Type::string:
      // dump quotes and escapes the text, so the string a shows as string "a".
      return "string " + value.dump();
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    // A discarded value, as left by a failed non-throwing parse, falls out of the switch into
    // "unit value".
    case Type::discarded:
      break;
  }
  return "unit value";
}

Result<std::optional<std::string>> read_optional_string_argument(const CommandArgs& args,
                                                                 std::string_view command,
                                                                 std::string_view key) {
  // A bytes payload holds no keys, so any key asked of it fails with the argument-error text.
  if (std::holds_alternative<CommandBytes>(args)) {
    std::string detail = "command ";
    detail += command;
    detail += " expected a value for key ";
    detail += key;
    detail += " but the IPC call used a bytes payload";
    return make_error(invalid_args_text(key, command, detail));
  }
  const auto& json = std::get<nlohmann::json>(args);
  // Arguments that are not an object, an array for instance, give none rather than an error.
  if (!json.is_object()) return std::optional<std::string>();
  const auto member = json.find(key);
  if (member == json.end() || member->is_null()) return std::optional<std::string>();
  if (member->is_string()) return std::optional<std::string>(member->get<std::string>());
  // Any other type, such as the number 5, gets a detail built from its description and the
  // expected "a string".
  return make_error(
      invalid_args_text(key, command, invalid_type_text(describe_unexpected_json(*member), "a string")));
}

Result<std::optional<std::string>> read_provider_argument(const CommandArgs& args) {
  return read_optional_string_argument(args, "sign_in_start", "provider");
}

}  // namespace zb

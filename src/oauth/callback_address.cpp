/*
 * Recognises sign-in callback addresses and reads their code and state, and reads the two
 * deep-link payloads. parse_callback_query splits the query and decodes each value through
 * percent_decode; first_callback_address and read_new_url_addresses both start with
 * read_string_array, which gives none for anything but a JSON array made only of strings.
 */
#include "oauth/callback_address.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/url.h"

namespace zb {
namespace {

// Value of one hex digit in either case, or -1 so the caller can tell a non-digit apart.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON array whose elements are all strings; none for anything else.
std::optional<std::vector<std::string>> read_string_array(std::string_view json_text) {
  // With exceptions off, bad JSON yields a discarded value, which is_array rejects, so malformed
  // text gives none.
  auto value = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(value.size());
  for (auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    // Moves the text out of the parsed element, which is not used again.
    items.push_back(std::move(element.get_ref<std::string&>()));
  }
  return items;
}

}  // namespace

bool is_callback_address(std::string_view address) { return address.starts_with(kRedirectUri); }

Result<CallbackParams> parse_callback_query(std::string_view callback_address) {
  const size_t question = callback_address.find('?');
  // Without a '?' there is no query, so this is reported the same as missing fields.
  if (question == std::string_view::npos) return make_error(std::string(kCallbackMissingCodeOrState));

  std::optional<std::string> code;
  std::optional<std::string> state;
  std::string_view rest = callback_address.substr(question + 1);
  // Each pass takes the field up to the next '&'; a field without '=' is skipped, and a repeated
  // key overwrites, so "?code=a&code=b" leaves code "b".
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    const size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = field.substr(0, equals);
      const std::string_view value = field.substr(equals + 1);
      if (key == "code") {
        code = percent_decode(value);
      } else if (key == "state") {
        state = percent_decode(value);
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }

  // An empty value counts as missing: "?code=&state=x" fails here.
  if (!code || !state || code->empty() || state->empty())
    return make_error(std::string(kCallbackMissingCodeOrState));
  return CallbackParams{std::move(*code), std::move(*state)};
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // i + 2 < n needs both digits inside the text, so a trailing "%4" or a "%zz" is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < n) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the byte '/'.
        bytes += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    bytes += text[i];
    ++i;
  }
  // Decoding can produce bytes that are not UTF-8, such as "%FF", so the result is made valid
  // here.
  return to_valid_utf8(bytes);
}

std::optional<std::string> first_callback_address(std::string_view launch_args_json) {
  auto args = read_string_array(launch_args_json);
  if (!args) return std::nullopt;
  // Arguments are checked in order; the first match is moved out and later ones are ignored.
  for (auto& arg : *args) {
    if (is_callback_address(arg)) return std::move(arg);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_new_url_addresses(std::string_view payload_json) {
  auto texts = read_string_array(payload_json);
  if (!texts) return std::nullopt;
  std::vector<std::string> addresses;
  addresses.reserve(texts->size());
  for (const auto& text : *texts) {
    auto url = parse_url(text);
    // One string that does not parse discards the whole list instead of being skipped.
    if (!url) return std::nullopt;
    addresses.push_back(url.value().str());
  }
  return addresses;
}

}  // namespace zb

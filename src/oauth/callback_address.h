#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/result.h"

namespace zb {

namespace callback_detail {
inline constexpr std::string_view kPath = "://auth/callback";
inline constexpr auto kText = [] {
  constexpr std::string_view scheme = build::kIdentifier;
  std::array<char, scheme.size() + kPath.size()> text{};
  for (size_t i = 0; i < scheme.size(); ++i) text[i] = scheme[i];
  for (size_t i = 0; i < kPath.size(); ++i) text[scheme.size() + i] = kPath[i];
  return text;
}();
}  // namespace callback_detail

// Where the identity service sends the browser back after a sign-in: the
// program's own URL scheme, which is its identifier.
inline constexpr std::string_view kRedirectUri{callback_detail::kText.data(),
                                               callback_detail::kText.size()};

inline constexpr std::string_view kCallbackMissingCodeOrState =
    "sign-in callback was missing its code or state";

// Begins with the exact bytes of the redirect URI (case-sensitive); whatever
// follows up to the first '?' is not looked at.
bool is_callback_address(std::string_view address);

struct CallbackParams {
  std::string code;
  std::string state;
};

// The code and state of an address that is_callback_address accepted: the
// query after the first '?' (a '#' and what follows stay part of it), fields
// between '&' that hold a '=', raw keys "code" and "state", the last of each
// winning, values percent-decoded. Both must be non-empty, otherwise the error
// is kCallbackMissingCodeOrState.
Result<CallbackParams> parse_callback_query(std::string_view callback_address);

// %XX with two hex digits becomes that byte; everything else, '+' included,
// is copied. Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The "deep-link-received" payload: a JSON array of strings (the later
// launch's arguments). Its first callback address, or none when there is
// none or the payload is not such an array.
std::optional<std::string> first_callback_address(std::string_view launch_args_json);

// The deep-link facility's new-URL payload: a JSON array of strings, each an
// absolute address. Their texts as the URL parser writes them; none at all
// when the payload is not such an array or any string does not parse.
std::optional<std::vector<std::string>> read_new_url_addresses(std::string_view payload_json);

}  // namespace zb

// The callback address a later launch brings: anyone can start the program
// with any argument, so every byte of it is hostile.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/url.h"
#include "oauth/callback_address.h"
#include "oauth/pkce.h"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool valid_utf8(std::string_view text) { return zb::to_valid_utf8(text) == text; }

void check_percent_decode(std::string_view text) {
  const std::string decoded = zb::percent_decode(text);
  require(valid_utf8(decoded), "percent_decode gives valid UTF-8");
  // At worst every byte stays and becomes one U+FFFD.
  require(decoded.size() <= 3 * text.size(), "percent_decode grows by at most U+FFFD per byte");
  require(zb::percent_decode(zb::percent_encode(text)) == zb::to_valid_utf8(text),
          "percent_decode undoes percent_encode");
  if (text.find('%') == std::string_view::npos)
    require(decoded == zb::to_valid_utf8(text), "without '%' only the encoding is repaired");
}

void check_query(std::string_view text) {
  require(zb::is_callback_address(text) == text.starts_with(zb::kRedirectUri),
          "a callback address begins with the redirect URI");
  auto params = zb::parse_callback_query(text);
  if (params) {
    require(!params.value().code.empty() && !params.value().state.empty(), "code and state are non-empty");
    require(valid_utf8(params.value().code) && valid_utf8(params.value().state), "code and state are UTF-8");
  } else {
    require(params.error() == zb::kCallbackMissingCodeOrState, "the one rejection text");
  }
  // Later pairs win, whatever came before them.
  if (text.find('?') != std::string_view::npos) {
    std::string extended(text);
    extended += "&code=C%41&state=S";
    auto last = zb::parse_callback_query(extended);
    require(last.ok(), "appended pairs are found");
    require(last.value().code == "CA" && last.value().state == "S", "the last pairs win");
  } else {
    require(!params.ok(), "no '?' means no query");
  }
}

void check_payloads(std::string_view text) {
  if (auto first = zb::first_callback_address(text)) {
    require(zb::is_callback_address(*first), "first_callback_address gives a callback address");
  }
  if (auto addresses = zb::read_new_url_addresses(text)) {
    for (const auto& address : *addresses) {
      auto again = zb::parse_url(address);
      require(again.ok(), "a written address parses again");
      require(again.value().str() == address, "writing a parsed address is stable");
    }
  }
  // The same text as the one argument of a launch.
  const std::string as_array = zb::write_json_string_array({zb::to_valid_utf8(text)});
  auto only = zb::first_callback_address(as_array);
  require(only.has_value() == zb::is_callback_address(zb::to_valid_utf8(text)),
          "a lone callback argument is found");
  if (auto addresses = zb::read_new_url_addresses(as_array)) {
    require(addresses->size() == 1, "one address in, one out");
    auto first = zb::parse_url(zb::to_valid_utf8(text));
    auto again = zb::parse_url(addresses->front());
    require(again.ok() && again.value().str() == addresses->front(), "writing a parsed address is stable");
    // The written text must mean the address that was read: a path must not
    // turn into a host, nor a query into a path.
    const auto& a = first.value();
    const auto& b = again.value();
    require(a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() && a.path() == b.path() &&
                a.query() == b.query() && a.fragment() == b.fragment(),
            "the written address has the parts of the one read");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_percent_decode(text);
  check_query(text);
  check_payloads(text);
  return 0;
}

#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zb {

// The asset key a request of the private page scheme asks for: the address's
// path without query, fragment and origin, percent-decoded, without one
// trailing "/", with exactly one leading "/"; an empty path asks for
// "/index.html". A bare path is taken as it is.
std::string asset_key_for_request(std::string_view request_address);

// The keys to try for a request, in order: the key, the key + ".html", the key +
// "/index.html" and the start page, so an address that names no asset is
// answered with the start page.
std::array<std::string, 4> asset_key_candidates(std::string_view request_address);

// Whether a served asset is a page that goes out with the content-security policy.
bool gets_policy(std::string_view served_key);

}  // namespace zb

#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zb {

// Reads the identity service's answer record `TokenResponse`: an object with
// exactly one string member "token" (other members are skipped if they are
// well-formed JSON), or an array holding exactly that one string. Returns the
// token, which may be empty, or the reader's description followed by
// " at line L column C" (line from 1, column = bytes read on that line).
// Descriptions and positions are serde_json's, byte for byte, because the
// service's other clients report the same texts; only a string found in place
// of the record is named by its type alone, since it may be the token. `body` must be valid UTF-8
// (the HTTP layer replaces invalid sequences with U+FFFD first).
Result<std::string> parse_token_response(std::string_view body);

}  // namespace zb

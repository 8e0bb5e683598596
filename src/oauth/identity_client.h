#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "oauth/http_transport.h"

namespace zb {

// Where the identity service lives: CORVANE_IDENTITY_URL, trimmed, or the
// built-in origin. Read anew at every call; never empty, never ending in '/'.
std::string identity_origin();

// A new client for exactly one identity-service request, or "builder error".
Result<HttpClient> identity_http_client(HttpLimits limits = {});

// Adds "authorization" with `value` (callers pass "Bearer " + token).
HttpRequest add_authorization_header(HttpRequest request, std::string_view value);

// Trades the bearer token for a JWT at identity origin + "/api/auth/token".
Result<std::string> mint_jwt(std::string_view bearer_token);

// Tells the service the bearer token is no longer used. Waits for the response
// head at most; reports nothing.
void server_sign_out(std::string bearer_token);
// Thread body running server_sign_out.
void server_sign_out_thread(std::string bearer_token);
// Runs server_sign_out_thread on a detached thread; failing to start it is fatal.
void start_server_sign_out(std::string bearer_token);

// {"code":...,"code_verifier":...}, compact, as the token endpoint receives it.
std::string code_exchange_body(std::string_view code, std::string_view verifier);

// The network part of the code exchange: POST identity origin + "/native/token";
// the bearer token, or the text to announce as "sign-in-error".
Result<std::string> request_bearer_token(std::string_view code, std::string_view verifier);

}  // namespace zb

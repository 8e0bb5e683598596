#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace zb {

// Where the identity service lives: CORVANE_IDENTITY_URL, trimmed, or the
// built-in origin. Read anew at every call; never empty, never ending in '/'.
std::string identity_origin();

// Time limits of one request. The program always uses the defaults.
struct HttpLimits {
  // From sending until the head of the final response (redirects included).
  std::chrono::milliseconds head{15000};
  // From the start of reading the body until its end.
  std::chrono::milliseconds body{15000};
};

enum class HttpMethod { kGet, kPost };

// A request under construction. A building error travels with it and is
// reported when it is sent, without any network traffic.
class HttpRequest {
 public:
  HttpRequest(HttpMethod method, std::string_view address);

  // Appends a header (the name in lower case); one already present stays. A
  // value byte below 0x20 other than tab, or 0x7F, makes the request fail.
  HttpRequest& add_header(std::string_view name, std::string_view value);
  // The body of a POST, sent with its length; without one a POST sends an
  // empty body with "content-length: 0".
  HttpRequest& set_body(std::string body);

 private:
  friend class IdentityHttpClient;
  HttpMethod method_;
  std::optional<Url> url_;
  std::optional<Error> error_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
};

// Adds "authorization" with `value` (callers pass "Bearer " + token).
HttpRequest add_authorization_header(HttpRequest request, std::string_view value);

struct HttpTransfer;

// A response whose head has arrived; the body is still on the wire.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const;
  // Reads the rest of the body within the body limit, invalid UTF-8 replaced
  // by U+FFFD. An error when the body could not be read in full.
  Result<std::string> text();

 private:
  friend class IdentityHttpClient;
  explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
  std::unique_ptr<HttpTransfer> transfer_;
};

// The HTTP client of exactly one identity-service request: HTTP/1.1, TLS
// verified against the system store, "accept: */*" and no other default
// header, no cookies, no decompression, proxies from the environment, up to
// 10 redirects followed. Nothing survives it, so requests share no state.
class IdentityHttpClient {
 public:
  IdentityHttpClient(IdentityHttpClient&&) noexcept;
  IdentityHttpClient& operator=(IdentityHttpClient&&) noexcept;
  ~IdentityHttpClient();

  // Sends the request and returns once the final response head has arrived.
  // Errors: "builder error" (for url (...)), "error sending request for url
  // (...)", "error following redirect for url (...)", always naming the
  // address the request was made to.
  Result<HttpResponse> send(HttpRequest request) &&;

 private:
  friend Result<IdentityHttpClient> identity_http_client(HttpLimits limits);
  explicit IdentityHttpClient(std::unique_ptr<HttpTransfer> transfer);
  std::unique_ptr<HttpTransfer> transfer_;
};

// A new client, or "builder error" when curl cannot provide one.
Result<IdentityHttpClient> identity_http_client(HttpLimits limits = {});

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

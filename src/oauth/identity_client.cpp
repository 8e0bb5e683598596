/*
 * Talks to the identity service. Each call builds a fresh client and makes one request to
 * identity_origin() plus a fixed path. fetch sends the request and reads the whole body before the
 * status is judged. mint_jwt and request_bearer_token then refuse any status outside 2xx and pass
 * the body to parse_token_response. Sign-out sends a bearer-authorised POST, drops the result, and
 * can run on a detached thread. No state is kept between calls.
 */
#include "oauth/identity_client.h"

#include <utility>

#include "base/build_config.h"
#include "base/env_origin.h"
#include "base/json_text.h"
#include "base/threads.h"
#include "oauth/http_status.h"
#include "oauth/token_response.h"

namespace zb {
namespace {

// Any 2xx status counts: 204 passes, while 199 and 300 do not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// The final status together with the whole body, both captured before either is looked at.
struct Answer {
  long status;
  std::string body;
};

// Sends and reads the whole body before anyone looks at the status; a body
// that cannot be read counts as empty.
Result<Answer> fetch(HttpClient client, HttpRequest request) {
  // send is called on an rvalue client, so each client serves exactly one request.
  auto response = std::move(client).send(std::move(request));
  if (!response) return std::move(response).take_error();
  Answer answer{response.value().status(), {}};
  if (auto body = response.value().text(); body.ok()) answer.body = std::move(body).value();
  return answer;
}

}  // namespace

std::string identity_origin() {
  // Looked up at every call, so a change to the variable applies from the next request on.
  return origin_from_env("CORVANE_IDENTITY_URL", build::kIdentityOrigin);
}

Result<HttpClient> identity_http_client(HttpLimits limits) { return HttpClient::make(limits); }

// Taken and returned by value, so it can wrap a request built inline in the argument list.
HttpRequest add_authorization_header(HttpRequest request, std::string_view value) {
  request.add_header("authorization", value);
  return request;
}

Result<std::string> mint_jwt(std::string_view bearer_token) {
  auto client = identity_http_client();
  if (!client) return std::move(client).take_error();
  // The bearer token goes only into the authorization header, never into the address.
  HttpRequest request(HttpMethod::kGet, identity_origin() + "/api/auth/token");
  auto answer =
      fetch(std::move(client).value(),
            add_authorization_header(std::move(request), "Bearer " + std::string(bearer_token)));
  if (!answer) return std::move(answer).take_error();
  // Only the status number and its text are reported; the body is not shown.
  if (!is_success(answer.value().status))
    return make_error("could not mint a JWT: HTTP " + status_text(answer.value().status));
  auto jwt = parse_token_response(answer.value().body);
  // A well-formed answer whose token is "" is still refused. Parse errors pass through unchanged.
  if (jwt.ok() && jwt.value().empty())
    return make_error("the JWT endpoint returned an empty token");
  return jwt;
}

// Every failure, from getting a client to sending, ends the call silently.
void server_sign_out(std::string bearer_token) {
  auto client = identity_http_client();
  if (!client) return;
  HttpRequest request(HttpMethod::kPost, identity_origin() + "/api/auth/sign-out");
  // Reaching the head is all we wait for; the answer is dropped unread.
  (void)std::move(client).value().send(
      add_authorization_header(std::move(request), "Bearer " + bearer_token));
}

void server_sign_out_thread(std::string bearer_token) { server_sign_out(std::move(bearer_token)); }

void start_server_sign_out(std::string bearer_token) {
  // The lambda owns the token by move, so the caller's string need not outlive the thread.
  spawn_detached(
      [token = std::move(bearer_token)]() mutable { server_sign_out_thread(std::move(token)); });
}

// Example: code "ab" and verifier "x" give {"code":"ab","code_verifier":"x"}.
std::string code_exchange_body(std::string_view code, std::string_view verifier) {
  return "{\"code\":" + write_json_string(to_valid_utf8(code)) +
         ",\"code_verifier\":" + write_json_string(to_valid_utf8(verifier)) + "}";
}

Result<std::string> request_bearer_token(std::string_view code, std::string_view verifier) {
  std::string body = code_exchange_body(code, verifier);
  auto client = identity_http_client();
  if (!client) return std::move(client).take_error();
  HttpRequest request(HttpMethod::kPost, identity_origin() + "/native/token");
  // set_body takes the string by move. The POST sends it with its length.
  request.add_header("content-type", "application/json").set_body(std::move(body));
  auto answer = fetch(std::move(client).value(), std::move(request));
  if (!answer) return std::move(answer).take_error();
  if (!is_success(answer.value().status))
    return make_error("token exchange failed: HTTP " + status_text(answer.value().status));
  auto token = parse_token_response(answer.value().body);
  if (token.ok() && token.value().empty())
    return make_error("token exchange returned an empty token");
  return token;
}

}  // namespace zb

#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace zb {

// Limits of one request. The program always uses the defaults.
struct HttpLimits {
  // From sending until the head of the final response (redirects included).
  std::chrono::milliseconds head{15000};
  // From the start of reading the body until its end.
  std::chrono::milliseconds body{15000};
  // A longer body is not read: what we fetch is a few hundred bytes, and an
  // endless one must not take the memory.
  size_t body_bytes = size_t{1} << 20;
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
  // empty body with "content-length: 0". Like "authorization", a body stays
  // in the request's origin: a 307 or 308 to another one fails the request.
  HttpRequest& set_body(std::string body);

 private:
  friend class HttpClient;
  HttpMethod method_;
  std::optional<Url> url_;
  std::optional<Error> error_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
};

struct HttpTransfer;
// Frees a transfer where it was made: in the program, that is the HTTP
// client's own file, which holds libcurl.
struct HttpTransferDelete {
  void operator()(HttpTransfer* transfer) const;
};
using HttpTransferPtr = std::unique_ptr<HttpTransfer, HttpTransferDelete>;

// A response whose head has arrived; the body is still on the wire.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;

  long status() const;
  // Reads the rest of the body within the body limits, invalid UTF-8 replaced
  // by U+FFFD. An error when the body could not be read in full.
  Result<std::string> text();

 private:
  friend class HttpClient;
  explicit HttpResponse(HttpTransferPtr transfer) : transfer_(std::move(transfer)) {}
  HttpTransferPtr transfer_;
};

// The HTTP client of exactly one request: HTTP/1.1, TLS verified against the
// system store, "accept: */*" and no other default header, every header name
// in lower case, no cookies, no decompression, proxies from the environment
// (http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY,
// no_proxy, NO_PROXY), up to 10 redirects followed (301, 302 and 303 turn a
// POST into a GET without its body). Nothing survives it, so requests share no
// state.
class HttpClient {
 public:
  // A new client, or "builder error" when curl cannot provide one. In the
  // program, "failed to load the program's HTTP client: ..." when the file
  // holding libcurl cannot be loaded.
  static Result<HttpClient> make(HttpLimits limits);

  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;

  // Sends the request and returns once the final response head has arrived.
  // Errors: "builder error" (for url (...)), "error sending request for url
  // (...)", "error following redirect for url (...)", always naming the
  // address the request was made to.
  Result<HttpResponse> send(HttpRequest request) &&;

 private:
  explicit HttpClient(HttpTransferPtr transfer) : transfer_(std::move(transfer)) {}
  HttpTransferPtr transfer_;
};

}  // namespace zb

// Building a request needs no libcurl: this part is outside the HTTP client's file.

#include "oauth/http_transport.h"

#include <algorithm>

namespace zb {

namespace {

// Allows tab and every byte from 0x20 up except DEL, so CR, LF and other control bytes are
// refused. Bytes above 0x7F pass.
bool header_value_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

}  // namespace

// A bad address, or one without a host, records an error in place of a URL. send() returns that
// error.
HttpRequest::HttpRequest(HttpMethod method, std::string_view address) : method_(method) {
  auto url = parse_url(address);
  if (!url) {
    error_ = make_error("builder error");
  } else if (!url.value().host() || url.value().host()->empty()) {
    error_ = make_error("builder error for url (" + url.value().str() + ")");
  } else {
    url_ = std::move(url).value();
  }
}

HttpRequest& HttpRequest::add_header(std::string_view name, std::string_view value) {
  // After the first error, later headers are ignored, so that first error is the one reported.
  if (error_) return *this;
  if (!header_value_allowed(value)) {
    error_ = make_error("builder error");
    return *this;
  }
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

HttpRequest& HttpRequest::set_body(std::string body) {
  body_ = std::move(body);
  return *this;
}

}  // namespace zb

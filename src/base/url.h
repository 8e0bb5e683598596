#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zb {

// A parsed absolute address, normalised as browsers write it for the special
// schemes (http, https, ws, wss, ftp): lower-case scheme and host, the default
// port dropped, an empty path written "/". What WebKit reports back for a page
// therefore compares equal to the address we built for it.
class Url {
 public:
  const std::string& str() const { return serialized_; }
  const std::string& scheme() const { return scheme_; }
  // The host as serialised; none for addresses without an authority.
  const std::optional<std::string>& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  std::optional<int> port_or_default() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend Result<Url> parse_url(std::string_view text);
  std::string serialized_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Strict: refuses a '%' that starts no escape, and a text with a NUL byte.
Result<Url> parse_url(std::string_view text);

// An address as the webview reports it. Browsers keep a '%' that starts no
// escape, and WebKit reports such an address unchanged; outside the host and
// port it reads here as "%25". The origin is parsed as strictly as parse_url.
Result<Url> parse_reported_url(std::string_view text);

std::optional<int> default_port(std::string_view scheme);

// Scheme, host text and port (a missing port counting as the scheme's default)
// agree. Nothing is resolved: a host name and its numeric address differ.
bool same_origin(const Url& a, const Url& b);

}  // namespace zb

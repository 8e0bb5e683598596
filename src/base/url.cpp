#include "base/url.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "base/glib_ptr.h"

namespace zb {
namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// ASCII only: the C library's case mapping follows the user's locale, and under
// a Turkish one 'I' would not become 'i'.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return g_ascii_tolower(c); });
  return s;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

bool is_hex(char c) { return g_ascii_isxdigit(c); }

// Where the host and port of `text` lie, as GLib splits an address; [0, 0)
// when there is no authority and the whole text when there is no scheme.
std::pair<size_t, size_t> host_and_port(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !g_ascii_isalpha(text[0])) {
    return {0, text.size()};
  }
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {0, text.size()};
  }
  if (text.substr(colon + 1, 2) != "//") return {0, 0};
  const size_t begin = colon + 3;
  const size_t end = std::min(text.find_first_of("/?#", begin), text.size());
  const size_t at = text.substr(begin, end - begin).find('@');
  return {at == std::string_view::npos ? begin : begin + at + 1, end};
}

}  // namespace

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<int> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

Result<Url> parse_url(std::string_view text) {
  // GLib reads a C string: whatever follows a NUL would silently drop off.
  if (text.find('\0') != std::string_view::npos) return make_error("NUL byte in address");
  const std::string owned(text);
  GErrorOut error;
  UriPtr uri(g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED), error.out()));
  if (!uri) return make_error(error ? error.message() : "invalid address");

  Url url;
  url.scheme_ = lower(g_uri_get_scheme(uri.get()));
  const bool special = is_special(url.scheme_);
  if (const char* host = g_uri_get_host(uri.get())) {
    url.host_ = special ? lower(host) : std::string(host);
  }
  if (special && (!url.host_ || url.host_->empty())) return make_error("empty host");
  int port = g_uri_get_port(uri.get());
  if (port >= 0 && !(special && default_port(url.scheme_) == port)) url.port_ = port;
  url.path_ = g_uri_get_path(uri.get());
  if (special && url.path_.empty()) url.path_ = "/";
  if (const char* q = g_uri_get_query(uri.get())) url.query_ = q;
  if (const char* f = g_uri_get_fragment(uri.get())) url.fragment_ = f;

  std::string s = url.scheme_ + ":";
  if (url.host_) {
    s += "//";
    if (const char* user = g_uri_get_userinfo(uri.get())) {
      s += user;
      s += "@";
    }
    const bool ipv6 = url.host_->find(':') != std::string::npos;
    s += ipv6 ? "[" + *url.host_ + "]" : *url.host_;
    if (url.port_) s += ":" + std::to_string(*url.port_);
  }
  // Without a host, a path that begins with "//" would read back as an
  // authority; browsers write "/." in front of it.
  if (!url.host_ && url.path_.rfind("//", 0) == 0) s += "/.";
  s += url.path_;
  if (url.query_) s += "?" + *url.query_;
  if (url.fragment_) s += "#" + *url.fragment_;
  url.serialized_ = std::move(s);
  return url;
}

Result<Url> parse_reported_url(std::string_view text) {
  const auto [keep_begin, keep_end] = host_and_port(text);
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const bool lone =
        text[i] == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    if (lone && (i < keep_begin || i >= keep_end)) {
      escaped += "%25";
    } else {
      escaped += text[i];
    }
  }
  return parse_url(escaped);
}

bool same_origin(const Url& a, const Url& b) {
  if (a.scheme() != b.scheme()) return false;
  if (a.host().has_value() != b.host().has_value()) return false;
  if (a.host() && *a.host() != *b.host()) return false;
  return a.port_or_default() == b.port_or_default();
}

}  // namespace zb

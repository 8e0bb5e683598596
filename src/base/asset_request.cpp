#include "base/asset_request.h"

#include <glib.h>

#include "base/glib_ptr.h"

namespace zb {
namespace {

constexpr std::string_view kStartPage = "/index.html";

std::string_view path_of(std::string_view address) {
  address = address.substr(0, address.find('#'));
  address = address.substr(0, address.find('?'));
  size_t authority = address.find("://");
  if (authority == std::string_view::npos || address.find('/') < authority) return address;
  size_t path = address.find('/', authority + 3);
  return path == std::string_view::npos ? std::string_view() : address.substr(path);
}

}  // namespace

std::string asset_key_for_request(std::string_view request_address) {
  std::string path(path_of(request_address));
  // An undecodable escape (or "%00") names no asset; the raw text misses every key
  // and the request ends at the start page like any other unknown address.
  if (GCharPtr decoded{g_uri_unescape_string(path.c_str(), nullptr)}) path = decoded.get();

  std::string_view key = path;
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  if (key.empty()) return std::string(kStartPage);
  return "/" + std::string(key);
}

std::array<std::string, 4> asset_key_candidates(std::string_view request_address) {
  std::string key = asset_key_for_request(request_address);
  return {key, key + ".html", key + "/index.html", std::string(kStartPage)};
}

bool gets_policy(std::string_view served_key) {
  return served_key.size() > 4 && served_key.ends_with(".html");
}

}  // namespace zb

/*
 * Decides whether the webview is on a given origin by parsing both sides and comparing their
 * origins, not their full addresses.
 */
#include "app/builder/builder_origin.h"

#include "base/build_config.h"
#include "base/env_origin.h"

namespace zb {

std::string builder_origin() {
  return origin_from_env("CORVANE_BUILDER_URL", build::kBuilderOrigin);
}

bool is_on_origin(const Result<Url>& current, std::string_view origin) {
  if (!current) return false;
  auto parsed = parse_url(origin);
  if (!parsed) return false;
  return same_origin(current.value(), parsed.value());
}

bool page_is_on_origin(const PageAddresses& page, std::string_view origin) {
  // A page with no committed address counts as off the origin.
  return page.committed && is_on_origin(*page.committed, origin) && is_on_origin(page.active, origin);
}

bool is_on_builder_origin(std::string_view origin, const WebviewWindow& window) {
  return is_on_origin(current_page_url(window), origin);
}

}  // namespace zb

/*
 * Records and announces the addresses of the configured deep-link schemes. The constructor
 * prepares desktop registration under the product name, when that is set, and marks the facility
 * configured only when the plugin configuration yields a scheme list. Both launch paths go through
 * matching_address and replace the single current address under the record lock; only later
 * launches also emit the new-URL event.
 */
#include "shell/deep_link.h"

#include <algorithm>

#include "base/json_text.h"
#include "base/url.h"

namespace zb {

DeepLink::DeepLink(const AppContext& context)
    : registration_(DesktopRegistration::for_this_process(
          context.config.product_name.empty() ? std::nullopt
                                              : std::optional(context.config.product_name))) {
  auto schemes = configured_desktop_schemes(context.config.plugins);
  if (!schemes) return;
  configured_ = true;
  schemes_ = std::move(*schemes);
}

void DeepLink::register_with_desktop() const {
  if (!configured_) return;
  register_desktop_schemes(schemes_, registration_);
}

uint32_t DeepLink::on_open_url(const AppHandle& app, EventHandler handler) const {
  return app.listen(kNewUrlEvent, std::move(handler));
}

std::optional<std::string> DeepLink::matching_address(const std::vector<std::string>& argv) const {
  if (!configured_ || argv.size() != 2) return std::nullopt;
  auto url = parse_url(argv[1]);
  if (!url) return std::nullopt;
  // The parsed scheme must equal a configured scheme exactly.
  if (std::find(schemes_.begin(), schemes_.end(), url.value().scheme()) == schemes_.end())
    return std::nullopt;
  return url.value().str();
}

void DeepLink::handle_arguments(const AppHandle& app, const std::vector<std::string>& argv) {
  auto address = matching_address(argv);
  if (!address) return;
  std::lock_guard lock(record_mutex_);
  // The record holds one address; each match replaces the last, and the event is emitted while the
  // lock is still held.
  current_ = {*address};
  (void)app.emit_to_all(kNewUrlEvent, write_json_string_array(current_));
}

void DeepLink::note_launch_arguments(const std::vector<std::string>& argv) {
  auto address = matching_address(argv);
  if (!address) return;
  std::lock_guard lock(record_mutex_);
  current_ = {*address};
}

std::vector<std::string> DeepLink::current() const {
  std::lock_guard lock(record_mutex_);
  return current_;
}

}  // namespace zb

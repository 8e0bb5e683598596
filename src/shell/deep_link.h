#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/scheme_registration.h"
#include "shell/app.h"

namespace zb {

// The deep-link facility: knows the URL schemes the program handles, announces
// addresses of those schemes that later launches bring, and registers the
// schemes with the desktop.
class DeepLink {
 public:
  // Emitted with a JSON array holding the address, as the URL parser writes it.
  static constexpr char kNewUrlEvent[] = "deep-link-new-url";

  explicit DeepLink(const AppContext& context);

  bool configured() const { return configured_; }
  const std::vector<std::string>& schemes() const { return schemes_; }

  // The facility's hook for opened URLs: an application listener of its
  // new-URL event.
  uint32_t on_open_url(const AppHandle& app, EventHandler handler) const;

  // A later launch's arguments: exactly the program and one absolute address
  // of a configured scheme makes that address the current deep link, and
  // announces it while the record is held.
  void handle_arguments(const AppHandle& app, const std::vector<std::string>& argv);
  // The launch's own arguments, looked at once at start-up; nobody listens yet.
  void note_launch_arguments(const std::vector<std::string>& argv);

  std::vector<std::string> current() const;

  // Registers every configured scheme with the desktop, in order; a failure
  // is reported on standard error and ends the registration, never the caller.
  void register_with_desktop() const;

 private:
  std::optional<std::string> matching_address(const std::vector<std::string>& argv) const;

  DesktopRegistration registration_;
  bool configured_ = false;
  std::vector<std::string> schemes_;
  mutable std::mutex record_mutex_;
  std::vector<std::string> current_;
};

}  // namespace zb

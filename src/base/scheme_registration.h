#pragma once

// Registers our URL schemes with the desktop: a desktop entry in the user's
// applications folder naming us as the handler, then update-desktop-database
// and xdg-mime to make it the default.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace zb {

// The schemes of the deep-link configuration's member "desktop": one entry
// {"schemes": [...]} or a list of such entries, in order. A configuration of
// any other shape gives no schemes.
std::vector<std::string> desktop_schemes(const nlohmann::json& deep_link_config);

// The schemes of the "deep-link" plugin entry; none at all (not an empty list)
// when that entry is absent or null.
std::optional<std::vector<std::string>> configured_desktop_schemes(
    const std::unordered_map<std::string, nlohmann::json>& plugins);

// Our executable with every symbolic link resolved, determined once per process.
const Result<std::string>& running_executable_path();

// The home directory of the current user's password-database entry; none when
// there is no entry or it names no directory.
std::optional<std::string> password_database_home();

class DesktopRegistration {
 public:
  using HomeLookup = std::function<std::optional<std::string>()>;

  // For the running program: its own executable and APPIMAGE as set now, at
  // start-up; later changes to APPIMAGE are not seen.
  static DesktopRegistration for_this_process(std::optional<std::string> product_name);

  // `executable` is the program the entry file is named after; `appimage`,
  // when set, is the path the desktop starts instead. `product_name` names the
  // entry (the entry's file name when none or empty).
  DesktopRegistration(Result<std::string> executable, std::optional<std::string> appimage,
                      std::optional<std::string> product_name,
                      HomeLookup password_home = password_database_home);

  // Writes or updates the entry for `scheme`, then runs
  // "update-desktop-database <applications dir>" and
  // "xdg-mime default <entry file name> x-scheme-handler/<scheme>", waiting
  // for each. XDG_DATA_HOME and HOME are read at every call. Fails with the
  // operating system's text, or "unknown path" when there is no home directory.
  Status register_scheme(std::string_view scheme) const;

 private:
  Result<std::string> executable_;
  std::optional<std::string> appimage_;
  std::optional<std::string> product_name_;
  HomeLookup password_home_;
};

// Registers the schemes in order and stops at the first failure, which is
// reported on standard error as "[deep-link] scheme registration failed: <text>".
// Never fails the caller.
void register_desktop_schemes(const std::vector<std::string>& schemes,
                              const DesktopRegistration& registration);

}  // namespace zb

#include "app_env.h"

#include <cstdlib>

namespace zb::test {

AppEnvironment::AppEnvironment() {
  data_home_ = dir_ / "data";
  bin_ = dir_ / "bin";
  std::filesystem::create_directories(data_home_);
  std::filesystem::create_directories(bin_);
  const std::filesystem::path support = std::filesystem::path(ZB_TEST_DIR) / "support";
  // overwrite_existing lets the copy go ahead even when a file of that name is already in bin_.
  for (const char* name : {"update-desktop-database", "xdg-mime"}) {
    std::filesystem::copy_file(support / "fake_desktop_commands" / name, bin_ / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::copy_file(support / "fake_opener" / "xdg-open", bin_ / "xdg-open",
                             std::filesystem::copy_options::overwrite_existing);
}

void AppEnvironment::use_browser_script(const std::string& script_text) {
  (void)write_executable_script(bin_ / "xdg-open", script_text);
}

AppOptions AppEnvironment::options(const std::string& identity, const std::string& builder) const {
  AppOptions o;
  const char* path = std::getenv("PATH");
  o.env["PATH"] = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
  o.env["XDG_DATA_HOME"] = data_home_.string();
  o.env["ZB_FAKE_COMMAND_LOG"] = desktop_command_log().string();
  o.env["ZB_FAKE_OPENER_LOG"] = opener_log().string();
  // An empty origin becomes an empty optional, not an empty string, so "not given" and "set to
  // nothing" stay distinct in o.env.
  o.env["CORVANE_IDENTITY_URL"] = identity.empty() ? std::optional<std::string>() : identity;
  o.env["CORVANE_BUILDER_URL"] = builder.empty() ? std::optional<std::string>() : builder;
  return o;
}

}  // namespace zb::test

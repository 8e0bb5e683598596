#pragma once

// The environment every test start of the program gets: a private data
// directory and stand-ins for the desktop's own commands, so a test run
// neither touches nor depends on the desktop around it.

#include <filesystem>
#include <string>

#include "app_process.h"
#include "desktop_tools.h"

namespace zb::test {

class AppEnvironment {
 public:
  AppEnvironment();
  // Options for a start of the program; `identity` and `builder` set the
  // service origins when not empty.
  AppOptions options(const std::string& identity = {}, const std::string& builder = {}) const;

  const std::filesystem::path& data_home() const { return data_home_; }
  // One line per call of update-desktop-database / xdg-mime.
  std::filesystem::path desktop_command_log() const { return dir_ / "desktop-commands.log"; }
  // One line per call of the stand-in URL opener: its arguments.
  std::filesystem::path opener_log() const { return dir_ / "opener.log"; }
  // Puts an executable `xdg-open` first on the program's PATH.
  void use_browser_script(const std::string& script_text);
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"zb-app"};
  std::filesystem::path data_home_;
  std::filesystem::path bin_;
};

}  // namespace zb::test

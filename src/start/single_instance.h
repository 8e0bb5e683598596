#pragma once

#include <memory>
#include <string>
#include <vector>

#include "start/later_launch_inbox.h"

namespace zb {

// One instance per desktop session, decided on the D-Bus session bus. The
// first instance owns "<identifier>.SingleInstance" and serves
// org.SingleInstance.DBus.ExecuteCallback(as argv, s cwd) on its own bus
// thread; a later launch calls that method and exits.
class SingleInstance {
 public:
  enum class Outcome { First, LaterLaunch, NoService };
  struct Claim {
    Outcome outcome = Outcome::NoService;
    // Set when this is the first instance.
    std::shared_ptr<LaterLaunchInbox> inbox;
  };

  static std::string bus_name(const std::string& identifier);
  static std::string object_path(const std::string& bus_name);

  // Claims the name. On LaterLaunch nothing is served and send_later_launch() is next.
  static Claim claim(const std::string& identifier);

  // The later launch's side: passes argv and cwd to the running instance.
  // Whatever happens, the caller then exits with status 0.
  static void send_later_launch(const std::string& identifier,
                                const std::vector<std::string>& argv, const std::string& cwd);
};

// This process's own argument list, argument zero first (non-UTF-8 bytes
// become U+FFFD).
std::vector<std::string> process_arguments();
// The current directory, or "" when it can't be read or isn't UTF-8.
std::string current_directory_text();

}  // namespace zb

#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/glib_ptr.h"

namespace zb {

// Where the first instance receives the launches that come after it. The bus
// thread delivers each one; until the program has attached its receiver they
// wait here, in the order they came, so a launch that arrives while the first
// instance is still starting is handled once it can be, not lost.
class LaterLaunchInbox : public std::enable_shared_from_this<LaterLaunchInbox> {
 public:
  using Receiver = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  LaterLaunchInbox() = default;
  LaterLaunchInbox(const LaterLaunchInbox&) = delete;
  LaterLaunchInbox& operator=(const LaterLaunchInbox&) = delete;

  // Any thread, once. The waiting launches then run on the bus thread. Only
  // for an inbox owned by a shared_ptr.
  void attach(Receiver receiver);

  // Bus thread only.
  void set_bus_context(GMainContext* context);
  void deliver(std::vector<std::string> argv, std::string cwd);

 private:
  void run_waiting();

  std::mutex mutex_;
  std::optional<Receiver> receiver_;
  std::deque<std::pair<std::vector<std::string>, std::string>> waiting_;
  GMainContextPtr bus_context_;
  // While attach's call to the bus thread is pending.
  std::shared_ptr<LaterLaunchInbox> keep_alive_;
};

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

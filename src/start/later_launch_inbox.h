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

}  // namespace zb

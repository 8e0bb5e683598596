#pragma once

// Session buses on which no Secret Service can answer, for the store's
// "nobody there" failures.

#include <sys/types.h>

#include <string>

#include "support/desktop_tools.h"

namespace zb::test {

// A private dbus-daemon whose configuration has no service directories, so
// nothing on it is ever auto-activated (no gnome-keyring either).
class BareBus {
 public:
  BareBus();
  ~BareBus();
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"zb-bare-bus"};
  pid_t pid_ = -1;
  std::string address_;
};

// The address of a socket that nothing listens on any more.
class DeadBus {
 public:
  DeadBus();
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"zb-dead-bus"};
  std::string address_;
};

}  // namespace zb::test

#pragma once

// Session buses on which no Secret Service can answer, for the store's
// "nobody there" failures, and a keyring of a test's own on such a bus, to
// stop and start under a client.

#include <sys/types.h>

#include <chrono>
#include <optional>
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

// gnome-keyring of our own, on a BareBus and in a HOME of its own: nothing on
// that bus starts a keyring by itself, so one we stop stays stopped until
// start(), and what it stored is there again when it comes back.
class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring() { stop(); }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& bus() const { return bus_.address(); }

  // Starts the daemon with the login keyring unlocked and waits until it answers.
  void start();
  void stop();

  // The bearer token's entry written and read with secret-tool, as another
  // program on the desktop would.
  void store(const std::string& token);
  std::optional<std::string> lookup();

  // The session bus and HOME of this keyring, for the programs that use it.
  EnvChanges env() const;

 private:
  TempDir dir_{"zb-private-keyring"};
  BareBus bus_;
  pid_t daemon_ = -1;
};

// The transfer sessions that clients open with the Secret Service on a bus
// (its OpenSession calls), as dbus-monitor sees them go by.
class OpenSessionCount {
 public:
  explicit OpenSessionCount(const std::string& bus_address);
  ~OpenSessionCount();
  OpenSessionCount(const OpenSessionCount&) = delete;
  OpenSessionCount& operator=(const OpenSessionCount&) = delete;

  // False when the monitor could not be started.
  bool watching() const { return pid_ > 0; }
  // Every OpenSession call answered before this one is counted; -1 when the
  // monitor did not catch up within a few seconds.
  int now();

 private:
  int count_after_mark(std::chrono::milliseconds wait);

  TempDir dir_{"zb-session-count"};
  std::string bus_;
  pid_t pid_ = -1;
  int marks_ = 0;
};

}  // namespace zb::test

#include "support/keyring_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace zb::test {
namespace {

// Listens in our own folder and lets every local client do anything; no
// <servicedir> and no <standard_session_servicedirs>, which is the point.
constexpr char kBareConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return {};
    line.append(buffer, static_cast<size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

BareBus::BareBus() {
  std::string config = kBareConfig;
  config.replace(config.find("@DIR@"), 5, dir_.path().string());
  auto config_path = dir_ / "bare.conf";
  if (!write_text_file(config_path, config).ok()) return;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  UniqueFd read_end(out[0]), write_end(out[1]);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto pid = spawn_group_leader({"dbus-daemon", "--config-file=" + config_path.string(), "--nofork",
                                 "--print-address=1"},
                                environment_with({}), {}, null_in.get(), write_end.get(), STDERR_FILENO);
  if (!pid.ok()) return;
  pid_ = pid.value();
  write_end.reset();
  address_ = read_line(read_end.get(), std::chrono::seconds(10));
}

BareBus::~BareBus() {
  if (pid_ > 0) end_process_group(pid_, std::chrono::seconds(5));
}

DeadBus::DeadBus() {
  auto socket_path = (dir_ / "bus").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Bound and closed: the socket file stays, but connecting is refused.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    address_ = "unix:path=" + socket_path;
}

}  // namespace zb::test

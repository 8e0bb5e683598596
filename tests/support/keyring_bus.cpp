/*
 * Starts private D-Bus helper processes for keyring tests: a bare dbus-daemon whose address is
 * read from a pipe, a socket path that refuses connections, a gnome-keyring daemon on a bare bus
 * in its own HOME, and a dbus-monitor that counts OpenSession calls. Each spawned process leads
 * its own process group, and its destructor or stop() ends that group. PrivateKeyring's env() is
 * what points secret-tool and gdbus at its bus and directories. OpenSessionCount writes the
 * monitor's output to a file and reads it back, sending its own marker signal each time so it
 * knows the file has caught up.
 */
#include "support/keyring_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/keyring_fixture.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// Gathers chunks until a newline arrives and returns only the text before the first newline; any
// bytes after it are dropped. Returns empty on timeout, poll failure, EOF or a read error, so
// callers treat empty as "no answer".
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    // The remaining time is recomputed on every pass, so the whole line shares one deadline rather
    // than each poll getting the full timeout.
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
  // The 5 is the length of "@DIR@". The daemon then listens in this object's temporary directory.
  config.replace(config.find("@DIR@"), 5, dir_.path().string());
  auto config_path = dir_ / "bare.conf";
  // Each early return leaves pid_ at -1 and address_ empty, so the destructor does nothing and
  // callers see an empty address.
  if (!write_text_file(config_path, config).ok()) return;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  UniqueFd read_end(out[0]), write_end(out[1]);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // --print-address=1 makes the daemon write its address to its stdout, which is the pipe's write
  // end.
  auto pid = spawn_group_leader({"dbus-daemon", "--config-file=" + config_path.string(), "--nofork",
                                 "--print-address=1"},
                                environment_with({}), {}, null_in.get(), write_end.get(), STDERR_FILENO);
  if (!pid.ok()) return;
  pid_ = pid.value();
  // The parent's copy of the write end must be closed, or read_line would never see EOF if the
  // daemon died, and would wait out the full ten seconds.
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
  // The copy is bounded to one less than sun_path's size, and the zero-initialised address keeps
  // the final byte as the terminator.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Bound and closed: the socket file stays, but connecting is refused.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    address_ = "unix:path=" + socket_path;
}

PrivateKeyring::PrivateKeyring() {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  // The runtime directory is made owner-only before the daemon starts in it.
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  start();
}

void PrivateKeyring::start() {
  // The ASSERT macros return from this void function on failure, so later steps never run against
  // a missing bus or daemon.
  ASSERT_FALSE(bus_.address().empty()) << "no private bus";
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  UniqueFd read_end(in[0]), write_end(in[1]);
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto pid = spawn_group_leader({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                environment_with(env()), dir_.path(), read_end.get(), null.get(), null.get());
  ASSERT_TRUE(pid.ok()) << pid.error();
  daemon_ = pid.value();
  // With --unlock the daemon reads the login password from stdin. Closing the write end right
  // after gives it EOF.
  ASSERT_EQ(::write(write_end.get(), kKeyringPassword, sizeof kKeyringPassword - 1),
            static_cast<ssize_t>(sizeof kKeyringPassword - 1));
  write_end.reset();
  // Reading the service's Collections property is only expected to succeed once the daemon serves
  // on the bus. It is retried every 100 ms for up to 30 s, with each gdbus call bounded to 10 s.
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                              "/org/freedesktop/secrets", "--method", "org.freedesktop.DBus.Properties.Get",
                              "org.freedesktop.Secret.Service", "Collections"},
                             10s, {.env = env()});
        return r.ok() && r.value().status == 0;
      },
      30s, 100ms))
      << "the private keyring does not answer";
}

void PrivateKeyring::stop() {
  if (daemon_ > 0) end_process_group(daemon_, 2s);
  // Resetting to -1 makes a second stop(), including the one in the destructor, a no-op.
  daemon_ = -1;
}

void PrivateKeyring::store(const std::string& token) {
  // secret-tool reads the secret from stdin, so the token is passed as input rather than on the
  // command line.
  auto r = run_command({"secret-tool", "store", "--label=planted", "service", "app.corvane.builder", "username",
                        "session", "target", "default"},
                       20s, {.env = env(), .input = token});
  ASSERT_TRUE(r.ok() && r.value().status == 0) << (r.ok() ? r.value().err : r.error());
}

std::optional<std::string> PrivateKeyring::lookup() {
  auto r = run_command(
      {"secret-tool", "lookup", "service", "app.corvane.builder", "username", "session", "target", "default"}, 20s,
      {.env = env()});
  // Yields nullopt when no item matches or the keyring is stopped; otherwise it returns stdout
  // exactly as written.
  if (!r.ok() || r.value().status != 0) return std::nullopt;
  return r.value().out;
}

EnvChanges PrivateKeyring::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus()},
          {"HOME", (dir_ / "home").string()},
          {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"XDG_DATA_HOME", std::nullopt}};
}

namespace {

constexpr char kMarkInterface[] = "zb.test.Mark";

// Lines of `text` that end in the member `member`, as dbus-monitor --profile writes them.
int count_member(const std::string& text, const std::string& member) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    // A line counts only if a tab sits right before the member. For example, with member
    // "OpenSession", a line ending in "\tReOpenSession" is skipped because the character before it
    // is 'e'.
    if (line.size() > member.size() && line.ends_with(member) && line[line.size() - member.size() - 1] == '\t')
      ++count;
  }
  return count;
}

}  // namespace

OpenSessionCount::OpenSessionCount(const std::string& bus_address) : bus_(bus_address) {
  // With no bus there is no monitor, and watching() reports false.
  if (bus_.empty()) return;
  UniqueFd out(::open((dir_ / "monitor").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto pid = spawn_group_leader({"dbus-monitor", "--address", bus_, "--profile",
                                 "type='method_call',interface='org.freedesktop.Secret.Service',member='OpenSession'",
                                 std::string("type='signal',interface='") + kMarkInterface + "'"},
                                environment_with({}), {}, null_in.get(), out.get(), STDERR_FILENO);
  if (!pid.ok()) return;
  pid_ = pid.value();
  // Monitoring has begun once a mark of ours comes through.
  if (!wait_until([&] { return count_after_mark(500ms) >= 0; }, 20s, 0ms)) {
    end_process_group(pid_, 0ms);
    pid_ = -1;
  }
}

OpenSessionCount::~OpenSessionCount() {
  if (pid_ > 0) end_process_group(pid_, 2s);
}

int OpenSessionCount::now() { return count_after_mark(10s); }

int OpenSessionCount::count_after_mark(std::chrono::milliseconds wait) {
  // The bus hands messages to the monitor in the order it routes them, so
  // once our mark is through, every call answered before it is too.
  const std::string member = "M" + std::to_string(++marks_);
  auto sent = run_command({"dbus-send", "--bus=" + bus_, "--type=signal", "/zb/test",
                           std::string(kMarkInterface) + "." + member},
                          10s);
  if (!sent.ok() || sent.value().status != 0) return -1;
  std::string text;
  bool seen = wait_until(
      [&] {
        auto read = read_text_file(dir_ / "monitor");
        text = read.ok() ? read.value() : "";
        return count_member(text, member) > 0;
      },
      wait, 20ms);
  // The count covers the whole file since the monitor started, so it is cumulative, not since the
  // previous call.
  return seen ? count_member(text, "OpenSession") : -1;
}

}  // namespace zb::test

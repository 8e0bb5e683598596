// The program while the things it leans on fail under it: the keyring daemon
// dies, the identity service hangs up in the middle of an answer, the session
// bus goes away, a later launch arrives while set-up still holds the main
// thread. Each time the program must stay up, keep the stored token as it was
// and show the error where the start page shows errors.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"
#include "support/keyring_bus.h"
#include "support/keyring_fixture.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kStoreGone[] = "Platform secure storage failure: No DBus session or Secret Service provider found";
constexpr char kUnreachable[] = "Signed in, but the identity service is unreachable: ";
const std::string kRefusedJwt = "could not mint a JWT: HTTP 401 Unauthorized";
constexpr char kStatus[] = "document.getElementById('status').textContent";

// The page's own call, as the start page makes it: {"value": ...} or {"error": ...}.
constexpr char kCurrentJwt[] =
    "window.__ZUNDER_IPC__.invoke('current_jwt').then(v => ({value: v}), e => ({error: e}))";

nlohmann::json json_of(const Result<nlohmann::json>& value) {
  return value.ok() ? value.value() : nlohmann::json(value.error());
}

std::string status_is(const std::string& text) {
  return std::string(kStatus) + " === " + nlohmann::json(text).dump();
}

// An HTTP server that answers every request with a 200 head promising a body
// of 64 bytes, sends a few of them and hangs up.
class HangUpServer {
 public:
  HangUpServer() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      return;
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HangUpServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines received, e.g. "GET /api/auth/token HTTP/1.1".
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{client.get(), POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) break;
        const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"token\":\"half";
      (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(client.get(), SHUT_RDWR);
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The reader's text for a body that ended before anything was read.
constexpr char kEmptyBody[] = "EOF while parsing a value at line 1 column 0";

// The app's WebKitWebProcess children, by /proc.
std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text_file(entry.path() / "stat");
    if (!stat.ok()) continue;
    // pid (comm) state ppid ...
    const auto& text = stat.value();
    const size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
    pid_t ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

class FaultInjection : public ::testing::Test {
 protected:
  void TearDown() override {
    app_.reset();
    if (auto entry = credential_entry(); entry.ok()) (void)entry.value().delete_credential();
  }

  void start(AppOptions options) {
    auto started = AppProcess::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
  }
  nlohmann::json current_jwt() {
    auto reply = app_->eval(kCurrentJwt);
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? reply.value() : nlohmann::json();
  }
  // The program on a keyring of its own that holds a token the identity
  // service refuses, once its start page has said so.
  void start_on_keyring(PrivateKeyring& keyring, FakeIdentityService& identity) {
    keyring.store("bearer-planted");
    identity.fail_jwt_with(401);
    auto options = env_.options(identity.origin(), "not an address");
    options.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus();
    start(options);
    ASSERT_TRUE(app_->wait_for(status_is(kUnreachable + kRefusedJwt)).ok()) << app_->describe();
  }

  void expect_alive() {
    EXPECT_TRUE(app_->running()) << app_->describe();
    auto title = app_->eval("document.title");
    EXPECT_TRUE(title.ok()) << (title.ok() ? "" : title.error());
  }

  AppEnvironment env_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(FaultInjection, KeyringDaemonKilledWhileRunningIsReportedAndTheTokenSurvives) {
  PrivateKeyring keyring;
  FakeIdentityService identity;
  start_on_keyring(keyring, identity);
  if (HasFatalFailure()) return;

  keyring.stop();
  EXPECT_EQ(current_jwt(), nlohmann::json({{"error", kStoreGone}}));
  ASSERT_TRUE(app_->eval("location.reload()").ok());
  EXPECT_TRUE(app_->wait_for(status_is(std::string(kUnreachable) + kStoreGone)).ok()) << app_->describe();
  expect_alive();

  // Back again: the token was never touched, and the program finds it anew.
  keyring.start();
  EXPECT_EQ(keyring.lookup(), std::optional<std::string>("bearer-planted"));
  EXPECT_EQ(current_jwt(), nlohmann::json({{"error", kRefusedJwt}}));
  expect_alive();
}

// Restarted between two reads, with none while it was away: the next read
// reaches the new daemon and finds the token as before.
TEST_F(FaultInjection, KeyringDaemonRestartedBetweenReadsIsFoundAgain) {
  PrivateKeyring keyring;
  FakeIdentityService identity;
  start_on_keyring(keyring, identity);
  if (HasFatalFailure()) return;

  keyring.stop();
  keyring.start();
  EXPECT_EQ(current_jwt(), nlohmann::json({{"error", kRefusedJwt}}));
  expect_alive();
}

TEST_F(FaultInjection, IdentityServiceHangingUpMidBodyGivesTheEmptyBodyTextEverywhere) {
  HangUpServer identity;
  auto stored = credential_entry().value().set_password("bearer-planted");
  ASSERT_TRUE(stored.ok()) << stored.error();
  start(env_.options(identity.origin(), "not an address"));

  // The load's own current_jwt, then one of ours.
  ASSERT_TRUE(app_->wait_for(status_is(std::string(kUnreachable) + kEmptyBody)).ok()) << app_->describe();
  EXPECT_EQ(current_jwt(), nlohmann::json({{"error", kEmptyBody}}));

  // The code exchange meets the same hang-up.
  ASSERT_TRUE(app_->eval(R"((() => {
    window.__errors = [];
    const ipc = window.__ZUNDER_IPC__;
    return ipc.invoke('plugin:event|listen', {event: 'sign-in-error', target: {kind: 'Any'},
      handler: ipc.transformCallback(e => window.__errors.push(e.payload))});
  })())")
                  .ok());
  ASSERT_TRUE(app_->eval("window.__ZUNDER_IPC__.invoke('sign_in_start')").ok());
  auto log = read_text_file(env_.opener_log());
  ASSERT_TRUE(log.ok()) << log.error();
  std::smatch state;
  ASSERT_TRUE(std::regex_search(log.value(), state, std::regex("[?&]state=([^&\\s]+)"))) << log.value();
  auto later_options = env_.options(identity.origin(), "not an address");
  later_options.args = {"app.corvane.builder://auth/callback?code=the-code&state=" + state[1].str()};
  auto later = AppProcess::start(later_options);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later.value()->wait_exit(60s), std::optional<int>(0)) << later.value()->describe();

  EXPECT_TRUE(app_->wait_for("window.__errors.includes(" + nlohmann::json(kEmptyBody).dump() + ")").ok())
      << json_of(app_->eval("window.__errors")).dump();
  EXPECT_TRUE(app_->wait_for(std::string(kStatus) + ".startsWith('Sign-in failed: ')").ok());
  size_t exchanges = 0;
  for (const auto& line : identity.requests()) exchanges += line.starts_with("POST /native/token ");
  EXPECT_EQ(exchanges, 1u);

  auto token = read_bearer_token();
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token.value(), std::optional<std::string>("bearer-planted"));
  expect_alive();
}

TEST_F(FaultInjection, SessionBusGoingAwayLeavesTheWindowWorking) {
  std::optional<BareBus> bus;
  bus.emplace();
  ASSERT_FALSE(bus->address().empty());
  FakeIdentityService identity;
  auto options = env_.options(identity.origin(), "not an address");
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  start(options);
  // No keyring on that bus: the page offers "Sign out" with the store's text.
  ASSERT_TRUE(app_->wait_for(status_is(std::string(kUnreachable) + kStoreGone)).ok()) << app_->describe();

  // Marks this document, so the one the window brings up later is told apart.
  ASSERT_TRUE(app_->eval("window.__before = 1").ok());
  bus.reset();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(app_->running()) << app_->describe();

  // The page's process goes with the bus (sooner or later); the window brings
  // up a new one and the page answers again, now with the store's own failure.
  constexpr char kStoreFailure[] = "Platform secure storage failure: ";
  ASSERT_TRUE(app_->wait_for("window.__before === undefined && "
                             "document.getElementById('sign-out') !== null && " + std::string(kStatus) +
                             ".startsWith(" + nlohmann::json(kUnreachable).dump() + ")")
                  .ok())
      << app_->describe();
  auto clicked = app_->click_element("#sign-out");
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_TRUE(app_->wait_for(std::string(kStatus) + ".startsWith(" +
                             nlohmann::json(std::string("Sign-out failed: ") + kStoreFailure).dump() + ")")
                  .ok())
      << json_of(app_->eval(kStatus)).dump();
  auto jwt = current_jwt();
  ASSERT_TRUE(jwt.contains("error")) << jwt.dump();
  EXPECT_TRUE(jwt["error"].is_string() && jwt["error"].get<std::string>().starts_with(kStoreFailure)) << jwt.dump();
  expect_alive();
}

// A page process that dies is replaced by a reload, each time it dies, and
// the start page comes back with its state.
TEST_F(FaultInjection, PageProcessKilledIsBroughtBackEveryTime) {
  FakeIdentityService identity;
  start(env_.options(identity.origin(), "not an address"));
  const std::string signed_out =
      "document.readyState === 'complete' && !document.getElementById('sign-in').hidden && "
      "document.getElementById('sign-out').hidden";
  ASSERT_TRUE(app_->wait_for(signed_out).ok()) << app_->describe();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(app_->eval("window.__before = 1").ok());
    const auto pages = web_processes_of(app_->pid());
    ASSERT_FALSE(pages.empty()) << "no page process under " << app_->pid();
    for (pid_t page : pages) ::kill(page, SIGKILL);
    EXPECT_TRUE(app_->wait_for("window.__before === undefined && " + signed_out).ok())
        << "round " << round << ": " << app_->describe();
    expect_alive();
  }
}

// set-up waits for the desktop's registration commands on the main thread. A
// later launch that comes meanwhile is answered from the bus thread, so it
// can hand over and leave; the first instance carries on once set-up ends.
TEST_F(FaultInjection, LaterLaunchWhileSetUpHoldsTheMainThreadHandsOverAndExits) {
  FakeIdentityService identity;
  const fs::path marks = env_.dir() / "marks";
  fs::create_directories(marks);
  ASSERT_TRUE(write_executable_script(env_.dir() / "bin" / "update-desktop-database",
                                      "#!/bin/sh\n"
                                      ": > \"" + (marks / "waiting").string() + "\"\n"
                                      "i=0\n"
                                      "while [ ! -e \"" + (marks / "release").string() + "\" ] && [ $i -lt 1200 ]; do\n"
                                      "  sleep 0.1; i=$((i+1))\n"
                                      "done\n"
                                      ": > \"" + (marks / "done").string() + "\"\n")
                  .ok());
  auto options = env_.options(identity.origin(), "not an address");
  start(options);
  ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "waiting"); }, 60s)) << app_->describe();

  options.args = {"app.corvane.builder://auth/callback?state=during-set-up"};
  auto later = AppProcess::start(options);
  ASSERT_TRUE(later.ok()) << later.error();
  const auto status = later.value()->wait_exit(60s);
  EXPECT_FALSE(fs::exists(marks / "done")) << "set-up ended before the later launch did";
  EXPECT_EQ(status, std::optional<int>(0)) << later.value()->describe();
  EXPECT_EQ(later.value()->stderr_text(), "");

  ASSERT_TRUE(write_text_file(marks / "release", "").ok());
  ASSERT_TRUE(app_->wait_for(status_is("Not signed in.")).ok()) << app_->describe();

  // The bus thread that answered during set-up still hands launches to the page.
  ASSERT_TRUE(app_->eval(R"((() => {
    window.__events = [];
    const ipc = window.__ZUNDER_IPC__;
    return ipc.invoke('plugin:event|listen', {event: 'deep-link-received', target: {kind: 'Any'},
      handler: ipc.transformCallback(e => window.__events.push(e.payload))});
  })())")
                  .ok());
  options.args = {"app.corvane.builder://auth/callback?state=after-set-up"};
  auto after = AppProcess::start(options);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value()->wait_exit(60s), std::optional<int>(0)) << after.value()->describe();
  EXPECT_TRUE(app_->wait_for("window.__events.length === 1").ok());
  // The whole argument list, the program first.
  EXPECT_EQ(json_of(app_->eval("window.__events[0][1]")), "app.corvane.builder://auth/callback?state=after-set-up");
  EXPECT_TRUE(app_->wait_for(status_is("Sign-in failed: sign-in callback was missing its code or state")).ok());
  expect_alive();
}

// Without /proc the program cannot read its own path. It must then end, not
// load a module from whatever directory it was started in.
TEST(ModuleLookup, WithoutItsOwnPathTheProgramEndsInsteadOfLoadingFromTheWorkingDirectory) {
  auto private_mounts = run_command({"unshare", "--mount", "true"}, 10s);
  if (!private_mounts.ok() || private_mounts.value().status != 0)
    GTEST_SKIP() << "needs a mount namespace of its own (root)";
  TempDir dir("zb-no-proc");
  fs::create_directories(dir / "no-proc");
  fs::create_directories(dir / "started-here");
  // A working module, where a lookup in the working directory would find it.
  const fs::path program = default_app_binary();
  fs::create_symlink(program.parent_path() / "zunder-builder-app.so", dir / "started-here" / "zunder-builder-app.so");

  auto run = run_command({"unshare", "--mount", "sh", "-c", "mount --bind \"$1\" /proc && exec \"$2\"", "sh",
                          (dir / "no-proc").string(), program.string()},
                         30s, {.work_dir = dir / "started-here"});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_FALSE(run.value().timed_out) << "the program started from the module in its working directory";
  EXPECT_EQ(run.value().status, 128 + SIGABRT) << run.value().err;
  // A sanitizer's runtime may have warned first about the missing /proc.
  EXPECT_TRUE(std::regex_search(run.value().err,
                                std::regex("(^|\n)failed to load the program's module: [^\n]*/proc/self/exe")))
      << run.value().err;
}

}  // namespace
}  // namespace zb::test

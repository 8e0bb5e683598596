// Started with its standard streams closed, as a careless launcher may start
// it, the program keeps the two files it loads later off descriptors 0, 1 and
// 2: whatever is opened or duplicated onto a standard stream would otherwise
// take the place of the file before it is loaded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <string>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// The descriptors of `pid` by the name of the file each refers to.
std::multimap<std::string, int> descriptors_by_file(pid_t pid) {
  std::multimap<std::string, int> found;
  std::error_code error;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error) continue;
    found.emplace(target.filename().string(), std::stoi(entry.path().filename().string()));
  }
  return found;
}

class ClosedStreams : public ::testing::Test {
 protected:
  void SetUp() override { forget_token(); }
  void TearDown() override {
    app_.reset();
    forget_token();
  }
  static void forget_token() { (void)credential_entry().value().delete_credential(); }

  void start_without_standard_streams() {
    AppOptions options = env_.options(identity_.origin(), builder_.origin());
    options.args = {"-c", "exec 0<&- 1>&- 2>&- \"$0\"", options.program};
    options.program = "/bin/sh";
    auto started = AppProcess::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
  }

  void expect_files_above_the_standard_streams() {
    const auto fds = descriptors_by_file(app_->pid());
    for (const char* file : {"zunder-builder-app.so", "zunder-builder-http.so"}) {
      const auto [begin, end] = fds.equal_range(file);
      EXPECT_EQ(std::distance(begin, end), 1) << file;
      for (auto it = begin; it != end; ++it) EXPECT_GT(it->second, STDERR_FILENO) << file;
    }
    // The streams themselves are held by /dev/null, so nothing opened later
    // (a bus connection, a socket) receives what is written to them.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(
          "/proc/" + std::to_string(app_->pid()) + "/fd/" + std::to_string(fd), error);
      EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd << ": " << error.message();
    }
  }

  FakeIdentityService identity_;
  FakeBuilderPage builder_;
  AppEnvironment env_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(ClosedStreams, SignedOutTheStartPageShows) {
  ASSERT_NO_FATAL_FAILURE(start_without_standard_streams());
  auto status =
      app_->wait_for("document.getElementById('status').textContent === 'Not signed in.'", 30s);
  ASSERT_TRUE(status.ok()) << status.error() << "\n" << app_->describe();
  expect_files_above_the_standard_streams();
}

// The first request loads the HTTP client through the descriptor opened at start.
TEST_F(ClosedStreams, SignedInTheFirstRequestOpensTheBuilder) {
  ASSERT_TRUE(credential_entry().value().set_password(identity_.issue_bearer_token()).ok());
  ASSERT_NO_FATAL_FAILURE(start_without_standard_streams());
  ASSERT_TRUE(wait_until([&] { return !builder_.reports().empty(); }, 30s)) << app_->describe();
  auto href = app_->eval("location.href");
  ASSERT_TRUE(href.ok()) << href.error();
  ASSERT_FALSE(identity_.issued_jwts().empty());
  EXPECT_EQ(href.value(), builder_.origin() + "/#token=" + identity_.issued_jwts().front());
  auto maps = read_text_file("/proc/" + std::to_string(app_->pid()) + "/maps");
  ASSERT_TRUE(maps.ok()) << maps.error();
  EXPECT_NE(maps.value().find("zunder-builder-http.so"), std::string::npos);
  expect_files_above_the_standard_streams();
}

}  // namespace
}  // namespace zb::test

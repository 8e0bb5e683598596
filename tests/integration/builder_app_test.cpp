#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

class BuilderApp : public ::testing::Test {
 protected:
  void SetUp() override { forget_token(); }
  void TearDown() override { forget_token(); }

  static void forget_token() { (void)credential_entry().value().delete_credential(); }
  void plant_token() {
    ASSERT_TRUE(credential_entry().value().set_password(identity_.issue_bearer_token()).ok());
  }
  void start(const std::string& builder) {
    auto started = AppProcess::start(env_.options(identity_.origin(), builder));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
  }

  FakeIdentityService identity_;
  FakeBuilderPage builder_;
  AppEnvironment env_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(BuilderApp, Experiment) {
  plant_token();
  start(builder_.origin());
  ASSERT_TRUE(builder_.server().wait_for("/report", 1, 30s)) << app_->describe();
  auto point = app_->click_element("#title");
  ASSERT_TRUE(point.ok()) << point.error();
  printf("webview_y %d\n", point.value().webview_y);
  ASSERT_TRUE(app_->screenshot("/tmp/zbexp/a.png").ok());
  ASSERT_TRUE(app_->click(30, point.value().webview_y / 2).ok());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(screenshot_screen("/tmp/zbexp/b.png").ok());
}

}  // namespace
}  // namespace zb::test

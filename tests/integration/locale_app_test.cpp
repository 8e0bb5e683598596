// The program in a user's Turkish locale, where the C library lower-cases 'I'
// to a dotless 'ı' or leaves it: a builder origin written in capitals is still
// the origin of the page WebKit shows, so the page gets its fresh JWT.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"
#include "support/turkish_locale.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

class LocaleApp : public ::testing::Test {
 protected:
  void SetUp() override { forget_token(); }
  void TearDown() override {
    app_.reset();
    forget_token();
  }
  static void forget_token() { (void)credential_entry().value().delete_credential(); }

  std::vector<nlohmann::json> reports(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& r : builder_.reports())
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }

  FakeIdentityService identity_;
  FakeBuilderPage builder_;
  AppEnvironment env_;
  std::unique_ptr<AppProcess> app_;
};

// The refresh comes once a minute; nothing the program shows sooner tells
// whether its loop finds the window on the builder's origin.
TEST_F(LocaleApp, BuilderOriginInCapitalsGetsItsRefreshInATurkishLocale) {
  auto turkish = turkish_locale_env();
  ASSERT_TRUE(turkish.ok()) << turkish.error();
  const std::string bearer = identity_.issue_bearer_token();
  ASSERT_TRUE(credential_entry().value().set_password(bearer).ok());

  // WebKit and libcurl take every name ending in ".localhost" for the loopback
  // address themselves, so the name needs nothing of the machine's resolver.
  const std::string port = std::to_string(builder_.server().port());
  const std::string shown = "http://builder-rt.localhost:" + port;
  AppOptions options = env_.options(identity_.origin(), "HTTP://BUILDER-RT.LOCALHOST:" + port);
  for (const auto& [name, value] : turkish.value()) options.env[name] = value;
  auto started = AppProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  app_ = std::move(started).value();

  ASSERT_TRUE(wait_until([&] { return !reports("load").empty(); }, 30s)) << app_->describe();
  auto origin = app_->eval("location.origin");
  ASSERT_TRUE(origin.ok()) << origin.error();
  EXPECT_EQ(origin.value(), shown);
  // GTK has put the program in the locale: the C library has mapped its case tables.
  if (const auto& locpath = turkish.value().at("LOCPATH")) {
    auto maps = read_text_file("/proc/" + std::to_string(app_->pid()) + "/maps");
    ASSERT_TRUE(maps.ok()) << maps.error();
    EXPECT_NE(maps.value().find(*locpath + "/" + kTurkishLocale + "/LC_CTYPE"), std::string::npos);
  }

  ASSERT_TRUE(wait_until([&] { return !reports("message").empty(); }, 120s))
      << "no refreshed JWT reached the page\n" << app_->describe();
  const auto message = reports("message").front();
  EXPECT_EQ(message["origin"], shown);
  EXPECT_EQ(message["storage"], message["token"]);
  EXPECT_EQ(identity_.issued_jwts().back(), message.value("token", ""));
}

}  // namespace
}  // namespace zb::test

#include <gtest/gtest.h>

#include <regex>

#include "oauth/credential_store.h"
#include "oauth/pkce.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStatus[] = "document.getElementById('status').textContent";

// The builder origin is not an address, so a stored token keeps the start
// page in place instead of navigating to a builder.
constexpr char kNoBuilder[] = "not an address";

class SignInApp : public ::testing::Test {
 protected:
  void SetUp() override { clear_entry(); }
  void TearDown() override { clear_entry(); }
  static void clear_entry() {
    if (auto entry = credential_entry(); entry.ok()) (void)entry.value().delete_credential();
  }

  void start(AppOptions options) {
    auto started = AppProcess::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
  }
  std::string status_after(const std::string& condition) {
    auto value = app_->wait_for(condition + " && " + kStatus);
    EXPECT_TRUE(value.ok()) << value.error() << "\n" << app_->describe();
    return value.ok() ? value.value().get<std::string>() : std::string();
  }
  bool signed_in_look() {
    auto look = app_->eval("[document.getElementById('sign-in').hidden, document.getElementById('sign-out').hidden]");
    EXPECT_TRUE(look.ok()) << look.error();
    return look.ok() && look.value() == nlohmann::json::array({true, false});
  }

  AppEnvironment env_;
  FakeIdentityService identity_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(SignInApp, ClickingSignInHandsOneAuthorisationAddressToTheBrowser) {
  start(env_.options(identity_.origin(), kNoBuilder));
  ASSERT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  auto clicked = app_->click_element("#sign-in");
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Waiting')"),
            "Waiting for the browser\u2026 finish signing in there.");

  auto log = read_text_file(env_.opener_log());
  ASSERT_TRUE(log.ok()) << log.error();
  const std::regex shape("^" + std::regex_replace(identity_.origin(), std::regex(R"([.:/])"), R"(\$&)") +
                         R"(/native/authorize\?response_type=code&code_challenge=([A-Za-z0-9_-]{43}))"
                         R"(&code_challenge_method=S256&state=([A-Za-z0-9_-]{43}))"
                         R"(&redirect_uri=app\.corvane\.builder%3A%2F%2Fauth%2Fcallback\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log.value(), m, shape)) << log.value();
  EXPECT_NE(m[1].str(), m[2].str());
  // Nothing else was opened, and the browser was not waited for.
  EXPECT_EQ(std::count(log.value().begin(), log.value().end(), '\n'), 1);
}

TEST_F(SignInApp, WithoutAnyUrlHandlerTheStartPageSaysSo) {
  auto options = env_.options(identity_.origin(), kNoBuilder);
  // Only the desktop-database stand-ins: no xdg-open, gio, gnome-open or kde-open.
  TempDir bare("zb-bare-path");
  for (const char* name : {"update-desktop-database", "xdg-mime"})
    std::filesystem::copy_file(std::filesystem::path(ZB_TEST_DIR) / "support/fake_desktop_commands" / name,
                               bare / name);
  options.env["PATH"] = bare.path().string();
  start(options);
  ASSERT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  auto answer = app_->eval("document.getElementById('sign-in').click(); true");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string status = status_after(std::string(kStatus) + ".startsWith('Could not')");
  EXPECT_EQ(status.rfind("Could not start sign-in: failed to open url: ", 0), 0u) << status;
  EXPECT_NE(status.find("kde-open"), std::string::npos) << status;
}

TEST_F(SignInApp, StoredTokenShowsTheSignedInLook) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry.value().set_password(identity_.issue_bearer_token()).ok());
  start(env_.options(identity_.origin(), kNoBuilder));
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in')"),
            "Signed in. Opening the builder\u2026");
  EXPECT_TRUE(signed_in_look());
}

TEST_F(SignInApp, UnreachableIdentityServiceStillOffersSignOut) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry.value().set_password("bearer-stored").ok());
  const int closed = free_loopback_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(closed);
  start(env_.options(origin, kNoBuilder));
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in,')"),
            "Signed in, but the identity service is unreachable: error sending request for url (" +
                origin + "/api/auth/token)");
  EXPECT_TRUE(signed_in_look());

  // Signing out works without the service: the entry goes, the page says so.
  auto clicked = app_->click_element("#sign-out");
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), std::nullopt);
}

TEST_F(SignInApp, RefusedJwtAndFailedSignOutAreShownWithTheirTexts) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry.value().set_password("bearer-the-service-does-not-know").ok());
  start(env_.options(identity_.origin(), kNoBuilder));
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in,')"),
            "Signed in, but the identity service is unreachable: could not mint a JWT: HTTP 401 Unauthorized");

  // A second matching item makes every store operation fail. Its extra
  // attribute keeps the keyring from taking it as a replacement of ours.
  auto planted = run_command({"secret-tool", "store", "--label=copy", "service", "app.corvane.builder",
                              "username", "session", "target", "default", "copy", "2"},
                             10s, CommandOptions{.input = "other"});
  ASSERT_TRUE(planted.ok() && planted.value().status == 0) << (planted.ok() ? planted.value().err : planted.error());
  ASSERT_TRUE(app_->eval("document.getElementById('sign-out').click(); true").ok());
  const std::string status = status_after(std::string(kStatus) + ".startsWith('Sign-out failed')");
  EXPECT_EQ(status.rfind("Sign-out failed: Entry is matched by 2 credentials: ", 0), 0u) << status;
  EXPECT_TRUE(signed_in_look());
  EXPECT_TRUE(identity_.server().requests_to("/api/auth/sign-out").empty());
  (void)run_command({"secret-tool", "clear", "service", "app.corvane.builder", "username", "session"}, 10s);
}

TEST_F(SignInApp, EventsSwitchTheLookAndShowMarkupLiterally) {
  start(env_.options(identity_.origin(), kNoBuilder));
  ASSERT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  auto emit = [&](const std::string& event, const std::string& payload) {
    auto r = app_->eval("__ZUNDER_IPC__.invoke('plugin:event|emit', {event: '" + event +
                        "', payload: " + payload + "})");
    ASSERT_TRUE(r.ok()) << r.error();
  };
  emit("signed-in", "null");
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in.')"), "Signed in. Opening the builder\u2026");
  EXPECT_TRUE(signed_in_look());

  emit("sign-in-error", "'<b>bold</b> & <i>x</i>'");
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Sign-in failed')"),
            "Sign-in failed: <b>bold</b> & <i>x</i>");
  auto markup = app_->eval("document.getElementById('status').children.length");
  ASSERT_TRUE(markup.ok());
  EXPECT_EQ(markup.value(), 0);
  EXPECT_FALSE(signed_in_look());

  emit("signed-in", "null");
  ASSERT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in.')"), "Signed in. Opening the builder\u2026");
  emit("signed-out", "null");
  EXPECT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  EXPECT_FALSE(signed_in_look());
}

}  // namespace
}  // namespace zb::test

// A sign-out while the JWTs of a start with a stored token are still on their
// way: the opening's and the start page's own current_jwt. Whatever the
// identity service answers afterwards, the start page keeps saying that nobody
// is signed in.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kStartPage[] = "zunder://localhost/index.html";

// Everything of the start page a JWT could reach: what it shows, which button
// it offers, its storage and its address.
constexpr char kPageNow[] = R"(({
  status: document.getElementById('status').textContent,
  signInShown: !document.getElementById('sign-in').hidden,
  signOutShown: !document.getElementById('sign-out').hidden,
  href: location.href,
  storage: JSON.stringify(Object.entries(localStorage)),
  document: document.documentElement.outerHTML,
}))";

Result<std::string> xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = run_command(argv, 20s);
  if (!done) return std::move(done).take_error();
  if (done.value().status != 0) return make_error("xdotool " + args.front() + ": " + done.value().err);
  return done.value().out;
}

// GTK shows an open menu as an unmanaged X window of its own.
std::optional<unsigned long> open_menu_of(pid_t pid, unsigned long main_window) {
  auto found = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)});
  if (!found) return std::nullopt;
  std::istringstream ids(found.value());
  for (unsigned long id; ids >> id;)
    if (id != main_window) return id;
  return std::nullopt;
}

class SignOutRace : public ::testing::Test {
 protected:
  void SetUp() override { forget_token(); }
  void TearDown() override {
    app_.reset();
    forget_token();
  }
  static void forget_token() { (void)credential_entry().value().delete_credential(); }

  // "Account" is the menu bar's only entry above the page, "Sign out" the
  // first item of its menu.
  void sign_out_from_the_menu() {
    auto window = app_->window_id();
    ASSERT_TRUE(window.ok()) << window.error();
    auto geometry = xdotool({"getwindowgeometry", "--shell", std::to_string(window.value())});
    ASSERT_TRUE(geometry.ok()) << geometry.error();
    const auto height_at = geometry.value().find("HEIGHT=");
    ASSERT_NE(height_at, std::string::npos) << geometry.value();
    const int window_height = std::stoi(geometry.value().substr(height_at + 7));
    auto viewport = app_->eval("Math.round(innerHeight * devicePixelRatio)");
    ASSERT_TRUE(viewport.ok()) << viewport.error();
    const int menu_bar = window_height - viewport.value().get<int>();
    ASSERT_GT(menu_bar, 10) << "no menu bar above the page";

    ASSERT_TRUE(app_->click(16, menu_bar / 2).ok());
    ASSERT_TRUE(wait_until([&] { return open_menu_of(app_->pid(), window.value()).has_value(); }, 10s))
        << "clicking \"Account\" opened no menu";
    // The open menu holds the keyboard: the first item, then activate it.
    auto keys = xdotool({"key", "Down", "Return"});
    ASSERT_TRUE(keys.ok()) << keys.error();
    EXPECT_TRUE(wait_until([&] { return !open_menu_of(app_->pid(), window.value()); }, 10s))
        << "the menu stayed open";
  }

  void sign_out_on_the_start_page() {
    auto done = app_->eval("window.__ZUNDER_IPC__.invoke('sign_out')");
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done.value().is_null()) << done.value();
  }

  FakeIdentityService identity_;
  FakeBuilderPage builder_;
  AppEnvironment env_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(SignOutRace, JwtsAnsweredAfterASignOutLeaveTheStartPageSignedOut) {
  struct Case {
    const char* what;
    std::function<void()> sign_out;
  } cases[] = {
      {"the start page's sign_out", [this] { sign_out_on_the_start_page(); }},
      {"Account > Sign out", [this] { sign_out_from_the_menu(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bearer = identity_.issue_bearer_token();
    auto stored = credential_entry().value().set_password(bearer);
    ASSERT_TRUE(stored.ok()) << stored.error();
    const size_t jwt_requests = identity_.server().requests_to("/api/auth/token").size();
    // The opening's request and the start page's, in whichever order they come.
    identity_.hold_next_jwt_answers(2);
    const int answers_sent = identity_.held_jwt_answers_sent();
    auto started = AppProcess::start(env_.options(identity_.origin(), builder_.origin()));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
    ASSERT_TRUE(identity_.server().wait_for("/api/auth/token", jwt_requests + 2, 30s)) << app_->describe();
    ASSERT_TRUE(app_->wait_for("document.readyState === 'complete'").ok()) << app_->describe();
    ASSERT_EQ(identity_.held_jwt_answers_sent(), answers_sent);

    ASSERT_NO_FATAL_FAILURE(c.sign_out());
    auto signed_out = app_->wait_for("document.getElementById('status').textContent === 'Not signed in.'", 30s);
    ASSERT_TRUE(signed_out.ok()) << signed_out.error() << "\n" << app_->describe();
    auto token = read_bearer_token();
    ASSERT_TRUE(token.ok()) << token.error();
    ASSERT_FALSE(token.value().has_value());
    ASSERT_TRUE(wait_until([&] {
      const auto told = identity_.signed_out_tokens();
      return !told.empty() && told.back() == bearer;
    }, 30s));
    ASSERT_EQ(identity_.held_jwt_answers_sent(), answers_sent) << "an answer went before the sign-out";

    identity_.release_held_jwt_answer();
    ASSERT_TRUE(wait_until([&] { return identity_.held_jwt_answers_sent() == answers_sent + 2; }, 30s));
    // Both JWTs are with the program now; a reply handing one to the page
    // would show within a moment, so the page is watched well past that.
    const auto watch_until = std::chrono::steady_clock::now() + 5s;
    int looks = 0;
    do {
      auto page = app_->eval(kPageNow);
      ASSERT_TRUE(page.ok()) << page.error() << "\n" << app_->describe();
      ++looks;
      const json& p = page.value();
      ASSERT_EQ(p["status"], "Not signed in.") << "look " << looks;
      ASSERT_EQ(p["signInShown"], true) << "look " << looks;
      ASSERT_EQ(p["signOutShown"], false) << "look " << looks;
      ASSERT_EQ(p["href"], kStartPage) << "look " << looks;
      ASSERT_EQ(p["storage"], "[]") << "look " << looks;
      const std::string seen = p.dump();
      for (const auto& jwt : identity_.issued_jwts()) ASSERT_EQ(seen.find(jwt), std::string::npos) << seen;
      ASSERT_EQ(seen.find(bearer), std::string::npos) << seen;
    } while (std::chrono::steady_clock::now() < watch_until);
    EXPECT_TRUE(builder_.server().requests().empty()) << builder_.server().requests().front().target;
    EXPECT_TRUE(app_->running()) << app_->describe();
    app_.reset();
  }
}

}  // namespace
}  // namespace zb::test

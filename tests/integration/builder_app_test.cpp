#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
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

constexpr char kStartPage[] = "zunder://localhost/index.html";

// The program against a local identity service and a local builder page that
// reports what it receives, with the bearer token in the session's real keyring.
class BuilderApp : public ::testing::Test {
 protected:
  void SetUp() override { forget_token(); }
  void TearDown() override {
    app_.reset();
    forget_token();
  }

  static void forget_token() { (void)credential_entry().value().delete_credential(); }
  void plant_token() {
    bearer_ = identity_.issue_bearer_token();
    auto stored = credential_entry().value().set_password(bearer_);
    ASSERT_TRUE(stored.ok()) << stored.error();
  }
  void start(const std::string& builder) {
    auto started = AppProcess::start(env_.options(identity_.origin(), builder));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
  }

  std::vector<nlohmann::json> reports(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& r : builder_.reports())
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }
  // The builder page's first load, once it has reported it.
  nlohmann::json wait_for_builder_load() {
    EXPECT_TRUE(wait_until([&] { return !reports("load").empty(); }, 30s)) << app_->describe();
    auto loads = reports("load");
    return loads.empty() ? nlohmann::json() : loads.front();
  }
  size_t jwt_requests() { return identity_.server().requests_to("/api/auth/token").size(); }

  // The real pointer on "Account", then on its first item, "Sign out"; back on
  // the start page with the credential gone.
  void sign_out_from_the_menu() {
    auto page = app_->click_element("#title");
    ASSERT_TRUE(page.ok()) << page.error();
    const int menu_bar = page.value().webview_y;
    ASSERT_GT(menu_bar, 0);
    auto window = app_->window_id();
    ASSERT_TRUE(window.ok()) << window.error();
    ASSERT_TRUE(app_->click(30, menu_bar / 2).ok());
    const auto opened_at = std::chrono::steady_clock::now();
    std::optional<WindowBox> menu;
    ASSERT_TRUE(wait_until(
        [&] { return (menu = visible_popup(app_->pid(), window.value())).has_value(); }, 30s))
        << "clicking \"Account\" opened no menu; " << app_->describe();
    // "Sign out" is its first item, with only a separator below it.
    const int x = menu->x + menu->width / 2;
    const int y = menu->y + menu->height * 2 / 5;
    auto moved = run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, 20s);
    ASSERT_TRUE(moved.ok() && moved.value().status == 0) << (moved.ok() ? moved.value().err : moved.error());
    // GTK takes a release within half a second of the click that opened the
    // menu for the end of that click and activates nothing.
    std::this_thread::sleep_until(opened_at + 700ms);
    auto clicked = run_command({"xdotool", "click", "1"}, 20s);
    ASSERT_TRUE(clicked.ok() && clicked.value().status == 0)
        << (clicked.ok() ? clicked.value().err : clicked.error());

    auto home = app_->wait_for("location.protocol === 'zunder:' && location.href", 30s);
    ASSERT_TRUE(home.ok()) << home.error() << "\n" << app_->describe();
    EXPECT_EQ(home.value(), "zunder://localhost/");
    auto token = read_bearer_token();
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_FALSE(token.value().has_value());
    EXPECT_TRUE(wait_until([&] { return identity_.signed_out_tokens() == std::vector{bearer_}; }, 30s));
  }
  // Starts the program with the answers to both JWT requests of its start held,
  // the opening's and the start page's own current_jwt's, and lets the later
  // one go. When that was the page's, the page shows itself signed in while
  // the opening waits; when it was the opening's, the builder is asked for and
  // the program is started again.
  void start_with_the_opening_waiting_for_its_jwt() {
    constexpr int kStarts = 5;
    for (int attempt = 1;; ++attempt) {
      const size_t asked = jwt_requests();
      const size_t builder_asked = builder_.server().requests().size();
      identity_.hold_next_jwt_answers(2);
      ASSERT_NO_FATAL_FAILURE(start(builder_.origin()));
      ASSERT_TRUE(identity_.server().wait_for("/api/auth/token", asked + 2, 30s)) << app_->describe();
      identity_.release_held_jwt_answer(1);
      bool page_answered = false;
      ASSERT_TRUE(wait_until(
          [&] {
            if (builder_.server().requests().size() > builder_asked) return true;
            auto shown = app_->eval("!document.getElementById('sign-out').hidden", 10s);
            page_answered = shown.ok() && shown.value() == true;
            return page_answered;
          },
          60s, 100ms))
          << "neither the start page nor the opening took its JWT; " << app_->describe();
      if (page_answered) {
        builder_asked_at_start_ = builder_asked;
        return;
      }
      ASSERT_LT(attempt, kStarts) << "the start page asked for its JWT before the opening in "
                                  << kStarts << " starts";
      app_.reset();
      identity_.release_held_jwt_answer();
      ASSERT_TRUE(wait_until([&] { return identity_.held_jwt_answers_sent() == 2; }, 30s));
    }
  }
  // Back on the builder's origin, the page finds its key gone.
  void expect_the_page_jwt_gone(size_t loads_before) {
    ASSERT_TRUE(app_->eval("location.href = " + nlohmann::json(builder_.origin() + "/").dump()).ok());
    ASSERT_TRUE(wait_until([&] { return reports("load").size() == loads_before + 1; }, 30s))
        << app_->describe();
    EXPECT_TRUE(reports("load").back()["storage"].is_null()) << reports("load").back();
  }

  FakeIdentityService identity_;
  FakeBuilderPage builder_;
  AppEnvironment env_;
  std::string bearer_;
  std::unique_ptr<AppProcess> app_;
  size_t builder_asked_at_start_ = 0;  // by the starts before the one that counts
};

TEST_F(BuilderApp, StartWithAStoredTokenOpensTheBuilderWithTheJwtInTheFragment) {
  plant_token();
  start(builder_.origin());
  const auto load = wait_for_builder_load();
  ASSERT_TRUE(load.is_object());

  const auto jwts = identity_.issued_jwts();
  const std::string hash = load.value("hash", "");
  ASSERT_EQ(hash.rfind("#token=", 0), 0u) << hash;
  const std::string jwt = hash.substr(7);
  EXPECT_NE(std::find(jwts.begin(), jwts.end(), jwt), jwts.end()) << jwt;
  EXPECT_TRUE(load["storage"].is_null());
  auto href = app_->eval("location.href");
  ASSERT_TRUE(href.ok()) << href.error();
  EXPECT_EQ(href.value(), builder_.origin() + "/#token=" + jwt);

  // The start page's own current_jwt mints one as well only when it runs
  // before the navigation replaces it.
  for (const auto& request : identity_.server().requests_to("/api/auth/token"))
    EXPECT_EQ(request.headers.find("authorization")->second, "Bearer " + bearer_);
}

TEST_F(BuilderApp, EverySixtySecondsTheBuilderPageGetsAFreshJwtInStorageAndAMessage) {
  plant_token();
  // Whichever asks first, the opening or the start page's own current_jwt,
  // waits for its answer until both have asked: no request of the start page
  // can then come after the builder has loaded.
  identity_.hold_next_jwt_answer();
  const auto started_at = std::chrono::steady_clock::now();
  start(builder_.origin());
  ASSERT_TRUE(identity_.server().wait_for("/api/auth/token", 2, 30s)) << app_->describe();
  identity_.release_held_jwt_answer();
  const auto load = wait_for_builder_load();
  ASSERT_TRUE(load.is_object());
  const size_t minted_before = jwt_requests();
  ASSERT_EQ(minted_before, 2u);

  ASSERT_TRUE(wait_until([&] { return !reports("message").empty(); }, 150s)) << app_->describe();
  // The loop starts after the program does and sleeps sixty seconds before it mints.
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 60s);

  const auto messages = reports("message");
  ASSERT_EQ(messages.size(), 1u);
  const auto& message = messages.front();
  const std::string token = message.value("token", "");
  EXPECT_EQ(identity_.issued_jwts().back(), token);
  EXPECT_NE("#token=" + token, load.value("hash", ""));
  EXPECT_EQ(message["origin"], builder_.origin());
  EXPECT_EQ(message["storage"], token);
  EXPECT_EQ(jwt_requests(), minted_before + 1);

  auto stored = app_->eval("localStorage.getItem('corvane.bearer_token')");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored.value(), token);
}

TEST_F(BuilderApp, SignOutFromTheMenuRemovesThePageJwtAndReturnsToTheStartPage) {
  plant_token();
  start(builder_.origin());
  ASSERT_TRUE(wait_for_builder_load().is_object());
  // As the refresh loop would have left it, without waiting a minute for it.
  ASSERT_TRUE(app_->eval("localStorage.setItem('corvane.bearer_token', 'jwt-from-before')").ok());

  ASSERT_NO_FATAL_FAILURE(sign_out_from_the_menu());
  expect_the_page_jwt_gone(1);
}

// WebKit reports an address with a '%' that starts no escape as it is; the
// sign-out must still see the builder there and remove the page's JWT.
TEST_F(BuilderApp, SignOutWhileTheBuilderShowsALonePercentStillRemovesThePageJwt) {
  plant_token();
  start(builder_.origin());
  ASSERT_TRUE(wait_for_builder_load().is_object());
  auto moved = app_->eval(
      "localStorage.setItem('corvane.bearer_token', 'jwt-from-before');"
      "history.pushState(null, '', '#/search?q=100%'); location.href");
  ASSERT_TRUE(moved.ok()) << moved.error();
  ASSERT_EQ(moved.value(), builder_.origin() + "/#/search?q=100%");

  ASSERT_NO_FATAL_FAILURE(sign_out_from_the_menu());
  expect_the_page_jwt_gone(1);
}

// The opening at start-up waits for its JWT while the user signs out on the
// start page; the JWT that comes after that must not take the window to the
// builder or start a refresh loop.
TEST_F(BuilderApp, SignOutWhileTheOpeningWaitsForItsJwtKeepsTheStartPage) {
  plant_token();
  ASSERT_NO_FATAL_FAILURE(start_with_the_opening_waiting_for_its_jwt());

  auto clicked = app_->click_element("#sign-out");
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  auto status = app_->wait_for("document.getElementById('status').textContent === 'Not signed in.'", 30s);
  ASSERT_TRUE(status.ok()) << status.error() << "\n" << app_->describe();
  auto token = read_bearer_token();
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_FALSE(token.value().has_value());
  EXPECT_TRUE(wait_until([&] { return identity_.signed_out_tokens() == std::vector{bearer_}; }, 30s));
  ASSERT_EQ(identity_.held_jwt_answers_sent(), 1) << "the sign-out came after the opening's JWT";

  identity_.release_held_jwt_answer();
  ASSERT_TRUE(wait_until([&] { return identity_.held_jwt_answers_sent() == 2; }, 30s));
  // An opening that took the answer would have the builder's page asked for
  // within a few seconds, even on a slow machine.
  const auto builder_asked = [&] { return builder_.server().requests().size() > builder_asked_at_start_; };
  EXPECT_FALSE(wait_until(builder_asked, 8s)) << builder_.server().requests().back().target;
  auto page = app_->eval(
      "({ href: location.href, status: document.getElementById('status')?.textContent ?? null,"
      "   storage: JSON.stringify(Object.entries(localStorage)) })");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page.value()["href"], kStartPage);
  EXPECT_EQ(page.value()["status"], "Not signed in.");
  EXPECT_FALSE(builder_asked()) << builder_.server().requests().back().target;
  const std::string seen = page.value().dump();
  for (const auto& jwt : identity_.issued_jwts()) EXPECT_EQ(seen.find(jwt), std::string::npos) << seen;
  EXPECT_EQ(seen.find("corvane.bearer_token"), std::string::npos) << seen;
}

TEST_F(BuilderApp, WithoutATokenAJwtOrAUsableBuilderOriginTheStartPageStays) {
  struct Case {
    const char* name;
    bool token;
    bool jwt_refused;
    std::string builder;
    size_t jwt_requests;
  } cases[] = {
      {"no stored token", false, false, builder_.origin(), 0},
      {"JWT refused", true, true, builder_.origin(), 2},
      {"builder origin not an address", true, false, "not an address", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_token();
    if (c.token) plant_token();
    identity_.fail_jwt_with(c.jwt_refused ? 401 : 0);
    const size_t before = jwt_requests();
    start(c.builder);
    ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent").ok())
        << app_->describe();
    if (c.jwt_requests > 0) {
      ASSERT_TRUE(identity_.server().wait_for("/api/auth/token", before + c.jwt_requests, 30s));
    }
    // An opening that got this far would have sent its navigation by now.
    std::this_thread::sleep_for(2s);
    auto href = app_->eval("location.href");
    ASSERT_TRUE(href.ok()) << href.error();
    EXPECT_EQ(href.value(), kStartPage);
    EXPECT_EQ(jwt_requests(), before + c.jwt_requests);
    EXPECT_TRUE(builder_.server().requests().empty());
    app_.reset();
  }
}

}  // namespace
}  // namespace zb::test

#include <gtest/gtest.h>

#include <regex>

#include "oauth/credential_store.h"
#include "oauth/pkce.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/test_http_server.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// Collects, in the start page, every event of the sign-in road in arrival order.
constexpr char kRecordEvents[] = R"((() => {
  window.__events = [];
  const ipc = window.__ZUNDER_IPC__;
  return Promise.all(['signed-in', 'sign-in-error', 'deep-link-received'].map(name =>
    ipc.invoke('plugin:event|listen', {event: name, target: {kind: 'Any'},
      handler: ipc.transformCallback(e => window.__events.push([e.event, e.payload]))})));
})())";

class LaterLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_entry();
    identity_.reply("POST", "/native/token", 200, R"({"token":"bearer-from-exchange"})");
    auto started = AppProcess::start(env_.options(identity_.origin(), "not an address"));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
    ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent === 'Not signed in.'").ok())
        << app_->describe();
    ASSERT_TRUE(app_->eval(kRecordEvents).ok());
  }
  void TearDown() override { clear_entry(); }
  static void clear_entry() {
    if (auto entry = credential_entry(); entry.ok()) (void)entry.value().delete_credential();
  }

  // Starts a sign-in and gives back the state and challenge the browser got.
  std::pair<std::string, std::string> start_sign_in() {
    auto r = app_->eval("__ZUNDER_IPC__.invoke('sign_in_start')");
    EXPECT_TRUE(r.ok()) << r.error();
    auto log = read_text_file(env_.opener_log());
    EXPECT_TRUE(log.ok());
    std::smatch m;
    const std::string text = log.ok() ? log.value() : "";
    EXPECT_TRUE(std::regex_search(text, m, std::regex("code_challenge=([^&]+).*state=([^&]+)"))) << text;
    return {m[2].str(), m[1].str()};
  }

  int later_launch(std::vector<std::string> args) {
    auto options = env_.options(identity_.origin(), "not an address");
    options.args = std::move(args);
    auto later = AppProcess::start(options);
    EXPECT_TRUE(later.ok()) << later.error();
    if (!later.ok()) return -1;
    auto status = later.value()->wait_exit(30s);
    EXPECT_TRUE(status.has_value()) << later.value()->describe();
    EXPECT_EQ(later.value()->stderr_text(), "");
    return status.value_or(-1);
  }

  nlohmann::json events_once(size_t count) {
    auto ok = app_->wait_for("window.__events.length >= " + std::to_string(count));
    EXPECT_TRUE(ok.ok()) << ok.error();
    // Give a second delivery the chance to show up if there is one.
    std::this_thread::sleep_for(1500ms);
    auto events = app_->eval("window.__events");
    return events.ok() ? events.value() : nlohmann::json();
  }

  AppEnvironment env_;
  TestHttpServer identity_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(LaterLaunch, CallbackOfALaterLaunchCompletesTheSignInOnce) {
  auto [state, challenge] = start_sign_in();
  const std::string callback = "app.corvane.builder://auth/callback?code=C&state=" + state;
  EXPECT_EQ(later_launch({callback}), 0);

  auto events = events_once(2);
  ASSERT_TRUE(identity_.wait_for("/native/token", 1, 10s));
  ASSERT_TRUE(app_->wait_for("window.__events.some(e => e[0] === 'signed-in')").ok());
  events = app_->eval("window.__events").value();
  // One exchange, one "signed-in", no error: the second delivery of the same
  // hand-over is not handled again.
  const auto exchanges = identity_.requests_to("/native/token");
  ASSERT_EQ(exchanges.size(), 1u);
  auto body = nlohmann::json::parse(exchanges[0].body);
  EXPECT_EQ(body["code"], "C");
  EXPECT_EQ(s256_challenge(body["code_verifier"].get<std::string>()), challenge);
  EXPECT_EQ(exchanges[0].body, R"({"code":"C","code_verifier":")" +
                                   body["code_verifier"].get<std::string>() + "\"}");
  int signed_in = 0, errors = 0;
  for (const auto& e : events) {
    if (e[0] == "signed-in") ++signed_in;
    if (e[0] == "sign-in-error") ++errors;
  }
  EXPECT_EQ(signed_in, 1) << events;
  EXPECT_EQ(errors, 0) << events;
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), std::optional<std::string>("bearer-from-exchange"));
  EXPECT_EQ(app_->eval("document.getElementById('status').textContent").value(),
            "Signed in. Opening the builder\u2026");

  // The same callback again, from a new launch: the state is used up.
  EXPECT_EQ(later_launch({callback}), 0);
  ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent.startsWith('Sign-in failed')").ok());
  EXPECT_EQ(app_->eval("document.getElementById('status').textContent").value(),
            "Sign-in failed: unknown or already-consumed sign-in state");
  EXPECT_EQ(identity_.requests_to("/native/token").size(), 1u);
}

TEST_F(LaterLaunch, RefusedExchangeShowsItsStatus) {
  identity_.reply("POST", "/native/token", 400, R"({"error":"invalid_grant"})");
  auto [state, challenge] = start_sign_in();
  EXPECT_EQ(later_launch({"app.corvane.builder://auth/callback?code=C&state=" + state}), 0);
  ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent.startsWith('Sign-in failed')").ok());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app_->eval("document.getElementById('status').textContent").value(),
            "Sign-in failed: token exchange failed: HTTP 400 Bad Request");
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), std::nullopt);
}

TEST_F(LaterLaunch, EveryLaterLaunchIsAnnouncedWithItsWholeArgumentList) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}},
      {{"--some-flag", "two words", "quote\"back\\slash"}},
      {{"https://example.com/not-our-scheme"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(later_launch(c.args), 0);
    ++seen;
    ASSERT_TRUE(app_->wait_for("window.__events.filter(e => e[0] === 'deep-link-received').length >= " +
                               std::to_string(seen)).ok());
    auto events = app_->eval("window.__events.filter(e => e[0] === 'deep-link-received')").value();
    const auto& argv = events[seen - 1][1];
    ASSERT_TRUE(argv.is_array());
    ASSERT_EQ(argv.size(), c.args.size() + 1) << argv;
    EXPECT_EQ(std::filesystem::path(argv[0].get<std::string>()).filename(), "zunder-builder");
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(argv[i + 1], c.args[i]);
  }
  // None of them was taken for a sign-in.
  EXPECT_TRUE(identity_.requests_to("/native/token").empty());
  auto errors = app_->eval("window.__events.filter(e => e[0] === 'sign-in-error').length");
  EXPECT_EQ(errors.value(), 0);
}

TEST_F(LaterLaunch, CallbackWithFurtherArgumentsIsHandledOnceThroughTheAnnouncement) {
  auto [state, challenge] = start_sign_in();
  EXPECT_EQ(later_launch({"app.corvane.builder://auth/callback?code=C&state=" + state, "extra"}), 0);
  ASSERT_TRUE(identity_.wait_for("/native/token", 1, 10s));
  ASSERT_TRUE(app_->wait_for("window.__events.some(e => e[0] === 'signed-in')").ok());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(identity_.requests_to("/native/token").size(), 1u);
  EXPECT_EQ(app_->eval("window.__events.filter(e => e[0] === 'sign-in-error').length").value(), 0);
}

TEST_F(LaterLaunch, LaterLaunchOpensNoWindowAndLeavesTheDesktopEntryAlone) {
  auto before = read_text_file(env_.desktop_command_log());
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_NE(before.value().find("update-desktop-database"), std::string::npos);
  const auto entry = env_.data_home() / "applications" / "zunder-builder-handler.desktop";
  const auto written = std::filesystem::last_write_time(entry);

  EXPECT_EQ(later_launch({"hello"}), 0);
  auto windows = run_command({"xdotool", "search", "--name", "^Zunder Builder$"}, 10s);
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(std::count(windows.value().out.begin(), windows.value().out.end(), '\n'), 1)
      << windows.value().out;
  EXPECT_EQ(read_text_file(env_.desktop_command_log()).value(), before.value());
  EXPECT_EQ(std::filesystem::last_write_time(entry), written);
}

}  // namespace
}  // namespace zb::test

/*
 * Integration tests of the command bridge between the page and the native shell. Each test starts
 * the program signed out against a fake identity service and waits for the start page to say so.
 * JavaScript runs in the page through eval, and call() wraps each invocation so that a refusal
 * comes back as {ok:false,error} next to {ok:true,value}. The tests sort commands into those the
 * start page may run, unknown names and ACL refusals, and send malformed raw messages straight to
 * the WebKit handler. They also check how a sub-frame, a remote page and a later launch are
 * treated, using the identity server's request log, the stored credential and the opener log to
 * show what ran.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "oauth/credential_store.h"
#include "shell/shell_version.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// Calls the bridge from the page and gives back {ok, value|error} instead of
// a rejected promise.
std::string call(const std::string& invocation) {
  // Both outcomes become JSON objects. An undefined result has no JSON form and is sent as null,
  // and a rejection's reason goes into error, so one EXPECT_EQ compares the whole answer.
  return "(" + invocation +
         ").then(v => ({ok: true, value: v === undefined ? null : v}), e => ({ok: false, error: e}))";
}

class CommandBridgeApp : public ::testing::Test {
 protected:
  // The credential is removed before start, so the page reports 'Not signed in.' and current_jwt
  // has no token to mint from; only an identity origin is passed.
  void SetUp() override {
    auto entry = credential_entry();
    ASSERT_TRUE(entry.ok());
    (void)entry.value().delete_credential();
    auto started = AppProcess::start(env_.options(identity_.origin()));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
    ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent === 'Not signed in.'").ok())
        << app_->describe();
  }
  void TearDown() override {
    // Cleanup skips quietly when the keyring entry cannot be opened, so teardown never fails a
    // test.
    if (auto entry = credential_entry(); entry.ok()) (void)entry.value().delete_credential();
  }

  // A failed eval is recorded as a failure and returns a null JSON value. The loop over cases
  // therefore goes on, and later comparisons fail against null instead of calling value() on an
  // error.
  nlohmann::json eval(const std::string& js) {
    auto value = app_->eval(js);
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? value.value() : nlohmann::json();
  }

  AppEnvironment env_;
  FakeIdentityService identity_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(CommandBridgeApp, StartPageReachesGrantedAndOwnCommandsAndNothingElse) {
  // Unknown plain names answer 'not found', while plugin commands outside the grant,
  // plugin:event|Listen included, answer 'not allowed by ACL'. current_jwt gives null because no
  // credential is stored. current_JWT, sign_in and 'sign_out ' with its trailing space show that
  // names must match exactly.
  struct Case {
    std::string invocation;
    nlohmann::json expected;
  } cases[] = {
      {"__ZUNDER_IPC__.invoke('plugin:app|version')", {{"ok", true}, {"value", "0.3.0"}}},
      // The shell's version, not the program's.
      {"__ZUNDER_IPC__.invoke('plugin:app|toolkit_version')", {{"ok", true}, {"value", kShellVersion}}},
      {"__ZUNDER_IPC__.invoke('plugin:app|name')", {{"ok", true}, {"value", "Zunder Builder"}}},
      {"__ZUNDER_IPC__.invoke('current_jwt')", {{"ok", true}, {"value", nullptr}}},
      {"__ZUNDER_IPC__.invoke('plugin:window|set_title', {title: 'x'})",
       {{"ok", false}, {"error", "Command plugin:window|set_title not allowed by ACL"}}},
      {"__ZUNDER_IPC__.invoke('plugin:opener|open_url', {url: 'https://example.com'})",
       {{"ok", false}, {"error", "Command plugin:opener|open_url not allowed by ACL"}}},
      {"__ZUNDER_IPC__.invoke('plugin:deep-link|get_current')",
       {{"ok", false}, {"error", "Command plugin:deep-link|get_current not allowed by ACL"}}},
      {"__ZUNDER_IPC__.invoke('plugin:event|Listen')",
       {{"ok", false}, {"error", "Command plugin:event|Listen not allowed by ACL"}}},
      {"__ZUNDER_IPC__.invoke('current_JWT')", {{"ok", false}, {"error", "Command current_JWT not found"}}},
      {"__ZUNDER_IPC__.invoke('sign_in')", {{"ok", false}, {"error", "Command sign_in not found"}}},
      {"__ZUNDER_IPC__.invoke('sign_out ')", {{"ok", false}, {"error", "Command sign_out  not found"}}},
  };
  // The invocation is printed with each mismatch, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(eval(call(c.invocation)), c.expected) << c.invocation;
  // The refused open_url never reached a browser.
  EXPECT_FALSE(std::filesystem::exists(env_.opener_log()));
}

TEST_F(CommandBridgeApp, MalformedRequestsAreRejectedAndTheShellKeepsServing) {
  // The raw WebKit handler bypasses __ZUNDER_IPC__, so each message is sent exactly as written.
  // Its reply is a JSON string that the chain parses and turns into either a value or a rejection.
  const std::string raw = "window.webkit.messageHandlers.zunder.postMessage";
  // Each case breaks one layer of the request in turn: the message type, the JSON shape, the
  // command name, and finally the bytes field, which holds a number instead of base64 text.
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {"{cmd: 'current_jwt'}", "invalid request: the message is not a string"},
      {"'not json'", "invalid request: the message is not a JSON object"},
      {"'[1,2]'", "invalid request: the message is not a JSON object"},
      {"JSON.stringify({cmd: 5})", "invalid request: the command name is missing or not a string"},
      {"JSON.stringify({payload: {}})", "invalid request: the command name is missing or not a string"},
      {"JSON.stringify({cmd: 'current_jwt', bytes: 7})", "invalid request: the bytes payload is not base64"},
  };
  for (const auto& c : cases) {
    auto answer = eval(call(raw + "(" + c.message + ").then(r => JSON.parse(r)).then(r => r.ok ? r.value : Promise.reject(r.error))"));
    EXPECT_EQ(answer, (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.message;
  }
  // A request without the bridge key of the top frame counts as another
  // origin's, page commands included.
  auto keyless = eval(call(raw + "(JSON.stringify({cmd: 'current_jwt', payload: {}})).then(r => JSON.parse(r)).then(r => r.ok ? r.value : Promise.reject(r.error))"));
  // The same command succeeds through __ZUNDER_IPC__ on this page, so this refusal comes from the
  // missing key alone.
  EXPECT_EQ(keyless, (nlohmann::json{{"ok", false}, {"error", "Command current_jwt not allowed by ACL"}}));
  // After six malformed messages and a refusal, a granted command still answers, which shows the
  // shell kept serving.
  EXPECT_EQ(eval(call("__ZUNDER_IPC__.invoke('plugin:app|identifier')")),
            (nlohmann::json{{"ok", true}, {"value", "app.corvane.builder"}}));
}

TEST_F(CommandBridgeApp, SubFrameOfTheStartPageCountsAsRemote) {
  // The frame loads the same /index.html from the same origin. It reports whether the bridge
  // runtime was injected and, if a handler exists, what that handler answers to current_jwt.
  auto answer = eval(R"(new Promise((done) => {
      const frame = document.createElement('iframe');
      frame.src = '/index.html';
      frame.onload = () => {
        const w = frame.contentWindow;
        const handlers = w.webkit && w.webkit.messageHandlers;
        if (!handlers || !handlers.zunder) return done({ok: false, error: 'no bridge in the frame', runtime: !!w.__ZUNDER_IPC__});
        handlers.zunder.postMessage(JSON.stringify({cmd: 'current_jwt', payload: {}}))
          .then(r => done(Object.assign(JSON.parse(r), {runtime: !!w.__ZUNDER_IPC__})));
      };
      document.body.appendChild(frame);
    }))");
  EXPECT_EQ(answer["runtime"], false) << answer;
  // A frame without any handler is also accepted; only when a handler exists must its answer be
  // the ACL refusal.
  if (answer["error"] != "no bridge in the frame") {
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["error"], "Command current_jwt not allowed by ACL") << answer;
  }
  EXPECT_TRUE(identity_.server().requests_to("/api/auth/token").empty());
}

TEST_F(CommandBridgeApp, NativeEventsReachThePageSubscriptions) {
  // The start page's own sign-in-error subscription, fed by a later launch.
  auto later = AppProcess::start([&] {
    auto o = env_.options(identity_.origin());
    o.args = {"app.corvane.builder://auth/callback?state=S"};
    return o;
  }());
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later.value()->wait_exit(30s), std::optional<int>(0));
  auto status = app_->wait_for(
      "document.getElementById('status').textContent.startsWith('Sign-in failed: ') && "
      "document.getElementById('status').textContent");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value(), "Sign-in failed: sign-in callback was missing its code or state");
  EXPECT_EQ(eval("document.getElementById('sign-in').hidden"), false);
}

TEST_F(CommandBridgeApp, RemotePageIsRefusedEveryCommandAndNoneRuns) {
  // A bearer token is stored, so a current_jwt that ran would reach the identity service.
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  const std::string bearer = identity_.issue_bearer_token();
  ASSERT_TRUE(entry.value().set_password(bearer).ok());

  TestHttpServer remote;
  remote.reply("GET", "/page", 200, "<!doctype html><title>elsewhere</title><p>remote</p>",
               "text/html");
  // The trailing true makes eval return a plain value instead of the assigned address; the wait
  // that follows confirms the remote page has loaded.
  eval("location.href = " + nlohmann::json(remote.origin() + "/page").dump() + "; true");
  ASSERT_TRUE(app_->wait_for("location.href.endsWith('/page') && document.title === 'elsewhere'").ok());
  const auto token_requests_before = identity_.server().requests_to("/api/auth/token").size();

  for (const char* command : {"current_jwt", "sign_out", "sign_in_start", "plugin:event|listen",
                              "plugin:event|emit", "plugin:opener|open_url", "plugin:app|version"}) {
    auto answer = eval(call(std::string("__ZUNDER_IPC__.invoke('") + command +
                            "', {event: 'signed-in', target: {kind: 'Any'}, handler: 1, url: 'https://example.com'})"));
    EXPECT_EQ(answer, (nlohmann::json{{"ok", false},
                                      {"error", std::string("Command ") + command + " not allowed by ACL"}}))
        << command;
  }
  // The raw handler gets the same refusal, so the ACL does not depend on the __ZUNDER_IPC__
  // wrapper.
  auto raw = eval(call("window.webkit.messageHandlers.zunder.postMessage(JSON.stringify({cmd: 'current_jwt', payload: {}})).then(r => JSON.parse(r)).then(r => r.ok ? r.value : Promise.reject(r.error))"));
  EXPECT_EQ(raw, (nlohmann::json{{"ok", false}, {"error", "Command current_jwt not allowed by ACL"}}));

  // Nothing ran: no JWT was minted, the token is still stored, no browser opened.
  std::this_thread::sleep_for(500ms);
  // The half-second pause gives any command that got through time to reach the identity service or
  // the opener before the logs are read.
  EXPECT_EQ(identity_.server().requests_to("/api/auth/token").size(), token_requests_before);
  EXPECT_TRUE(identity_.server().requests_to("/api/auth/sign-out").empty());
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored.value(), std::optional<std::string>(bearer));
  EXPECT_FALSE(std::filesystem::exists(env_.opener_log()));
  // The remote page is still the one shown.
  EXPECT_EQ(eval("document.title"), "elsewhere");
}

}  // namespace
}  // namespace zb::test

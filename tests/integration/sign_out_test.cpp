// Run under ThreadSanitizer: two sign-outs at once.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <typeindex>

#include "app/account/sign_out.h"
#include "oauth/credential_store.h"
#include "shell/app_core.h"
#include "shell/deep_link.h"
#include "shell/worker_pool.h"
#include "support/desktop_tools.h"
#include "support/keyring_bus.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

// The probe runs only when this variable is present; its value is never read.
constexpr char kProbeVariable[] = "ZB_SIGN_OUT_PROBE";

// What sign_out did, as seen from outside: emits, and the store at emit time.
struct Recorder {
  // Guards both vectors, because the listener can run on two sign-out threads at once, as in the
  // concurrent test.
  std::mutex mutex;
  std::vector<std::string> payloads;
  // Matches payloads index by index: true only when reading the store succeeded and found no token
  // at the moment of the emit.
  std::vector<bool> token_gone_when_emitted;
};

// The listener captures the recorder by reference, so the recorder must outlive the returned app.
// It reads the store inside the listener so that each record shows the store as it was when
// "signed-out" fired.
AppHandle bare_app(Recorder& recorder) {
  AppHandle app(std::make_shared<AppCore>());
  app.core()->state[std::type_index(typeid(SignOutCount))] = std::make_shared<SignOutCount>();
  app.listen("signed-out", [&recorder](const Event& e) {
    auto token = read_bearer_token();
    std::lock_guard lock(recorder.mutex);
    recorder.payloads.push_back(e.payload);
    // A failed read counts as false, the same as a token still present.
    recorder.token_gone_when_emitted.push_back(token.ok() && !token.value());
  });
  return app;
}

// Re-executed with kProbeVariable set, the binary signs out on whatever bus
// its environment names and reports, before any test runs.
[[maybe_unused]] const bool probe_ran = [] {
  // This runs during static initialisation, before any test. std::_Exit skips destructors and
  // atexit handlers, so the explicit fflush is what gets the line to the parent. The 500 ms sleep
  // leaves time for a late emit to be counted.
  if (!std::getenv(kProbeVariable)) return false;
  Recorder recorder;
  auto result = sign_out(bare_app(recorder));
  std::this_thread::sleep_for(500ms);
  // The line has the form "<ok or error text>|emitted <count>", which the secret-service test
  // compares exactly.
  std::printf("%s|emitted %zu\n", result.ok() ? "ok" : result.error().c_str(), recorder.payloads.size());
  std::fflush(stdout);
  std::_Exit(0);
}();

class SignOut : public ::testing::Test {
 protected:
  // Each test gets a canned 204 reply for the sign-out endpoint, the identity origin pointed at
  // this server, and an empty store.
  void SetUp() override {
    identity_.reply("POST", "/api/auth/sign-out", 204, "");
    identity_url_.set(identity_.origin());
    clear();
  }
  void TearDown() override {
    clear();
  }
  static void clear() {
    // Errors here are discarded, so clearing a store that holds nothing, or that cannot be
    // reached, is not a failure.
    if (auto entry = credential_entry(); entry.ok()) (void)entry.value().delete_credential();
  }
  static void store(const std::string& token) {
    auto entry = credential_entry();
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(entry.value().set_password(token).ok());
  }
  test::TestHttpServer identity_;
  test::ScopedEnv identity_url_{"CORVANE_IDENTITY_URL"};
  Recorder recorder_;
};

// The server call may land after sign_out returns. So the test first waits for one request, then
// gives a second request 500 ms to show up before counting.
TEST_F(SignOut, DeletesTheTokenTellsTheServiceOnceAndAnnouncesAfterwards) {
  store("bearer-abc");
  auto app = bare_app(recorder_);
  auto result = sign_out(app);
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_EQ(recorder_.payloads, std::vector<std::string>{"null"});
  EXPECT_EQ(recorder_.token_gone_when_emitted, std::vector<bool>{true});
  ASSERT_TRUE(identity_.wait_for("/api/auth/sign-out", 1, 10s));
  std::this_thread::sleep_for(500ms);
  const auto calls = identity_.requests_to("/api/auth/sign-out");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  auto header = calls[0].headers.find("authorization");
  ASSERT_NE(header, calls[0].headers.end());
  EXPECT_EQ(header->second, "Bearer bearer-abc");
}

TEST_F(SignOut, WithNothingStoredStillAnnouncesButCallsNoServer) {
  auto app = bare_app(recorder_);
  ASSERT_TRUE(sign_out(app).ok());
  EXPECT_EQ(recorder_.payloads, std::vector<std::string>{"null"});
  // A request would arrive asynchronously, so the test waits a second before checking that none
  // came.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(identity_.requests().empty());
}

TEST_F(SignOut, AnEmptyStoredTokenCountsAsAToken) {
  // An empty string is a stored token, unlike nullopt: the call is still made, with an empty
  // bearer value.
  store("");
  auto app = bare_app(recorder_);
  ASSERT_TRUE(sign_out(app).ok());
  ASSERT_TRUE(identity_.wait_for("/api/auth/sign-out", 1, 10s));
  // The server reads header values without their trailing blank.
  EXPECT_EQ(identity_.requests_to("/api/auth/sign-out")[0].headers.find("authorization")->second, "Bearer");
}

// The handler blocks for up to 20 s, and the test allows 15 s. A sign_out that waited for the
// reply would therefore still be blocked at the 15 s check and fail it. set_value at the end frees
// the server thread before teardown.
TEST_F(SignOut, ServerThatDoesNotAnswerDoesNotHoldItUp) {
  // The service holds the request until sign_out has returned: a sign-out
  // that waited for it would never return.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  identity_.on("POST", "/api/auth/sign-out", [release](const httplib::Request&, httplib::Response& res) {
    release.wait_for(20s);
    res.status = 500;
  });
  store("bearer-slow");
  auto app = bare_app(recorder_);
  // std::launch::async puts sign_out on its own thread, so this thread can watch the server
  // meanwhile.
  auto done = std::async(std::launch::async, [&] { return sign_out(app).ok(); });
  ASSERT_TRUE(identity_.wait_for("/api/auth/sign-out", 1, 10s));
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready) << "sign_out waited for the service";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(recorder_.payloads.size(), 1u);
  released->set_value();
}

TEST_F(SignOut, TwoAtOnceBothSucceedAndLeaveNothingStored) {
  store("bearer-twice");
  auto app = bare_app(recorder_);
  Status a, b;
  // Both threads share one app and one recorder. a and b are each written by one thread only and
  // read after the joins.
  std::thread first([&] { a = sign_out(app); });
  std::thread second([&] { b = sign_out(app); });
  first.join();
  second.join();
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error());
  // Each one announces, whichever of them found the token.
  EXPECT_EQ(recorder_.payloads, (std::vector<std::string>{"null", "null"}));
  ASSERT_TRUE(identity_.wait_for("/api/auth/sign-out", 1, 10s));
  // Either thread may be the one that finds the token, so one or two calls are accepted. The wait
  // above ensures at least one.
  EXPECT_LE(identity_.requests_to("/api/auth/sign-out").size(), 2u);
  auto token = read_bearer_token();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), std::nullopt);
}

// The test re-runs its own binary through /proc/self/exe, with the probe variable set and a
// session bus that has no Secret Service. The static probe then signs out in the child and prints
// the line checked below.
TEST_F(SignOut, WithoutASecretServiceFailsAtTheDeletionAndDoesNothingElse) {
  test::BareBus bare;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto probe = test::run_command(
      {self}, 60s,
      {.env = {{"DBUS_SESSION_BUS_ADDRESS", bare.address()}, {kProbeVariable, std::string("1")}}});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe.value().out,
            "Platform secure storage failure: No DBus session or Secret Service provider found|emitted 0\n")
      << probe.value().err;
  EXPECT_TRUE(identity_.requests().empty());
}

}  // namespace
}  // namespace zb

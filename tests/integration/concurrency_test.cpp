// Run under ThreadSanitizer: concurrent sign-outs, exchanges, openings and leavings.

// The program's operations that run on several threads at once, with the real
// keyring and a real identity service on loopback: sign-outs from the menu and
// the page together, openings and leavings of the builder racing a sign-out,
// and the two deliveries of one callback exchanging at the same time. The shell
// is a bare AppCore whose "main thread" is a GLib loop of the test.

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <unistd.h>

#include "app/account/auth_callback.h"
#include "app/account/sign_out.h"
#include "app/builder/leave_builder.h"
#include "app/builder/open_builder.h"
#include "app/builder/refresh_loop.h"
#include "base/json_text.h"
#include "oauth/credential_store.h"
#include "oauth/identity_client.h"
#include "oauth/pending_sign_in.h"
#include "shell/app_core.h"
#include "shell/deep_link.h"
#include "shell/main_thread.h"
#include "shell/worker_pool.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"
#include "support/scoped_env.h"
#include "support/together.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

// The event loop that window requests go to; window "main" has no webview, so
// navigations and scripts are taken and do nothing, and its address is unreadable.
class MainLoopThread {
 public:
  MainLoopThread() {
    std::promise<void> marked;
    auto ready = marked.get_future();
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this, &marked] {
      mark_main_thread();
      set_main_loop_accepting(true);
      marked.set_value();
      g_main_loop_run(loop_);
    });
    ready.wait();
  }
  ~MainLoopThread() {
    set_main_loop_accepting(false);
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

class Concurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loop_ = new MainLoopThread(); }
  static void TearDownTestSuite() {
    delete loop_;
    loop_ = nullptr;
  }

  void SetUp() override {
    identity_url_.set(identity_.origin());
    builder_url_.set("http://127.0.0.1:9");
    forget_token();

    core_ = std::make_shared<AppCore>();
    core_->state[std::type_index(typeid(RefreshLoop))] = std::make_shared<RefreshLoop>();
    core_->state[std::type_index(typeid(SignOutCount))] = std::make_shared<SignOutCount>();
    WindowSettings main;
    main.label = "main";
    core_->context.config.windows.push_back(main);
    core_->windows["main"] = std::make_shared<WindowCore>("main");
  }
  void TearDown() override {
    forget_token();
  }

  AppHandle app() const { return AppHandle(core_); }
  // As setup_app installs a listener, but holding the core weakly, so the
  // test's core is freed when the test ends.
  void listen(const std::string& event, void (*handler)(const AppHandle&, const Event&)) {
    std::weak_ptr<AppCore> weak = core_;
    core_->events.listen(event, [weak, handler](const Event& e) {
      if (auto core = weak.lock()) handler(AppHandle(core), e);
    });
  }
  void count(const std::string& event, std::atomic<int>& counter, std::vector<std::string>* payloads = nullptr) {
    core_->events.listen(event, [this, &counter, payloads](const Event& e) {
      counter.fetch_add(1);
      std::lock_guard lock(mutex_);
      if (payloads) payloads->push_back(e.payload);
    });
  }

  static void forget_token() { (void)credential_entry().value().delete_credential(); }
  std::string plant_token() {
    const std::string bearer = identity_.issue_bearer_token();
    auto stored = credential_entry().value().set_password(bearer);
    EXPECT_TRUE(stored.ok()) << stored.error();
    return bearer;
  }

  static MainLoopThread* loop_;
  test::FakeIdentityService identity_;
  std::shared_ptr<AppCore> core_;
  std::mutex mutex_;
  test::ScopedEnv identity_url_{"CORVANE_IDENTITY_URL"};
  test::ScopedEnv builder_url_{"CORVANE_BUILDER_URL"};
};
MainLoopThread* Concurrency::loop_ = nullptr;

// The menu's sign-out and the page's at the same moment: the entry has no
// lock, so each may read the token before another deletes it. None may fail,
// every one announces "signed-out", and the service hears of the token.
TEST_F(Concurrency, SimultaneousSignOutsAllSucceedAndTheTokenIsGone) {
  const std::string bearer = plant_token();
  std::atomic<int> signed_out{0};
  count("signed-out", signed_out);

  constexpr int kSignOuts = 4;
  std::atomic<int> failed{0};
  together(kSignOuts, [&](int) {
    auto done = sign_out(app());
    if (!done) {
      failed.fetch_add(1);
      ADD_FAILURE() << done.error();
    }
  });

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(signed_out.load(), kSignOuts);
  auto token = read_bearer_token();
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_FALSE(token.value().has_value());

  ASSERT_TRUE(identity_.server().wait_for("/api/auth/sign-out", 1, 20s));
  std::this_thread::sleep_for(500ms);  // let a late server sign-out arrive before counting
  const auto posted = identity_.server().requests_to("/api/auth/sign-out");
  EXPECT_LE(posted.size(), static_cast<size_t>(kSignOuts));
  for (const auto& request : posted)
    EXPECT_EQ(request.headers.find("authorization")->second, "Bearer " + bearer);
}

// Openings (start-up and "signed-in"), leavings and a sign-out interleaved on
// the real ports: once it all settles and a last leaving runs, no refresh loop
// may be left behind.
TEST_F(Concurrency, OpeningsLeavingsAndASignOutRacingLeaveNoLoopBehind) {
  plant_token();
  listen("signed-in", on_signed_in);
  listen("signed-out", on_signed_out);

  together(6, [&](int i) {
    for (int n = 0; n < 3; ++n) {
      switch ((i + n) % 4) {
        case 0: open_builder(app()); break;
        case 1: (void)app().emit_to_all("signed-in", "null"); break;
        case 2: leave_builder(app()); break;
        case 3: if (i == 3) (void)sign_out(app()); break;
      }
    }
  });

  // The listeners' threads are detached and may still be opening; a leaving
  // only stops the current loop, so repeat it until they are done. Every thread
  // of ours holds a clone of the handle: once only the test holds it, every
  // loop has ended, and a loop whose flag was lost would keep it for ever.
  EXPECT_TRUE(test::wait_until(
      [&] {
        leave_builder(app());
        return core_.use_count() == 1;
      },
      30s, 1500ms))
      << core_.use_count() - 1 << " threads still hold the app";
}

// One later launch delivers its callback twice, and both deliveries start an
// exchange. The store's lock decides: one request, one "signed-in", the rest
// "unknown or already-consumed sign-in state".
TEST_F(Concurrency, ExchangesOfOneStateAtOnceSendOneRequest) {
  test::TestHttpServer token_endpoint;
  token_endpoint.reply("POST", "/native/token", 200, R"({"token":"bearer-from-exchange"})");
  identity_url_.set(token_endpoint.origin());

  const std::string state = "state-" + std::to_string(::getpid());
  const std::string verifier = "verifier-0123456789012345678901234567890123";
  pending_sign_in_store().record(state, verifier);

  std::atomic<int> signed_in{0}, errors{0};
  std::vector<std::string> error_payloads;
  count("signed-in", signed_in);
  count("sign-in-error", errors, &error_payloads);

  constexpr int kExchanges = 5;
  together(kExchanges, [&](int) { exchange_code_for_token(app(), "the-code", state); });

  EXPECT_EQ(signed_in.load(), 1);
  EXPECT_EQ(errors.load(), kExchanges - 1);
  for (const auto& payload : error_payloads)
    EXPECT_EQ(payload, write_json_string("unknown or already-consumed sign-in state"));
  const auto posted = token_endpoint.requests_to("/native/token");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, code_exchange_body("the-code", verifier));
  auto token = read_bearer_token();
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token.value(), std::optional<std::string>("bearer-from-exchange"));
}

}  // namespace
}  // namespace zb

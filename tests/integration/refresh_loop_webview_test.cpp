// Run under ThreadSanitizer: a refresh attempt's thread against a real webview.

// A refresh attempt against a real window and webview, with two sites on
// loopback: the builder and another one. The attempt's thread looks at the
// address before it posts the token script, and the page may move on before
// the main thread gets to the script; only the main thread's look counts.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/builder/refresh_loop.h"
#include "base/glib_ptr.h"
#include "shell/deep_link.h"
#include "shell/main_thread.h"
#include "shell/webview_window.h"
#include "shell/worker_pool.h"
#include "support/fake_identity.h"
#include "support/main_loop.h"

// A webview in the test's own process leaves fontconfig's and JavaScriptCore's
// one-time allocations behind at exit (the program ends by _exit instead), so
// LeakSanitizer does not judge this process.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace zb {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

constexpr char kJwt[] = "jwt-of-the-attempt";

// The window's first page; nothing of it matters here.
class BlankStartPage : public AssetProvider {
 public:
  std::optional<std::vector<uint8_t>> get(std::string_view) const override {
    const std::string html = "<!doctype html><title>start</title>";
    return std::vector<uint8_t>(html.begin(), html.end());
  }
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iterate() const override {
    return {};
  }
  std::vector<CspHash> csp_hashes(std::string_view) const override { return {}; }
};

class RefreshWebview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mark_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    // One core for the process: the asset scheme is registered once, with the first.
    core_ = new std::shared_ptr<AppCore>(std::make_shared<AppCore>());
    (*core_)->context.assets = std::make_unique<BlankStartPage>();
    (*core_)->bridge_key = "00112233445566778899aabbccddeeff";
    // Closing the test's window must not end a main loop that the test doesn't run.
    (*core_)->windows["placeholder"] = std::make_shared<WindowCore>("placeholder");
  }

  void SetUp() override {
    set_main_loop_accepting(true);
    WindowSettings settings;
    settings.label = "main";
    settings.url = "index.html";
    settings.title = "refresh";
    auto created = create_webview_window(app(), settings);
    ASSERT_TRUE(created.ok()) << created.error();
    core_window_ = created.value();
    ASSERT_TRUE(spin_until([&] { return core_window_->committed_url().has_value(); }, 30s));
  }

  void TearDown() override {
    release_slow_builder_->set_value();
    if (core_window_ && core_window_->window) gtk_widget_destroy(GTK_WIDGET(core_window_->window));
    // Lets the webview's last requests settle before the servers go.
    spin_until([] { return false; }, 200ms);
    set_main_loop_accepting(false);
  }

  static AppHandle app() { return AppHandle(*core_); }
  WebviewWindow window() const { return WebviewWindow(core_window_); }

  static size_t count(const test::FakeBuilderPage& site, const std::string& kind) {
    size_t n = 0;
    for (const auto& report : site.reports()) n += report.value("kind", "") == kind;
    return n;
  }
  bool committed_on(const test::FakeBuilderPage& site) const {
    auto committed = core_window_->committed_url();
    return committed && committed->str().rfind(site.origin() + "/", 0) == 0;
  }
  // Waits, from any thread, until `site`'s page is committed and has run its script.
  bool wait_loaded(const test::FakeBuilderPage& site, size_t loads_before) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (committed_on(site) && count(site, "load") > loads_before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void load(const test::FakeBuilderPage& site) {
    const size_t before = count(site, "load");
    ASSERT_TRUE(window().navigate(parse_url(site.origin() + "/").value()).ok());
    ASSERT_TRUE(spin_until([&] { return committed_on(site) && count(site, "load") > before; }, 30s))
        << "the page of " << site.origin() << " did not load";
  }

  // The page's value of `js`, as text.
  std::string eval(const std::string& js) {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    webkit_web_view_evaluate_javascript(
        core_window_->webview, js.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GErrorOut error;
          auto value = GObjectPtr<JSCValue>::adopt(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
          out->text = error ? "error: " + error.message() : take_string(jsc_value_to_string(value.get()));
          out->done = true;
        },
        &outcome);
    if (!spin_until([&] { return outcome.done; }, 30s)) return "the page never answered";
    return outcome.text;
  }

  // One refresh attempt on a thread of its own, with the real window ports and
  // a fake clock, token and mint. `after_read(n)` runs on that thread after the
  // n-th real read of the address.
  void run_attempt(std::function<void(int)> after_read = {}) {
    StopFlag flag;
    int sleeps = 0, reads = 0;
    const std::string origin = builder_.origin();
    RefreshPorts ports{
        .sleep_one_second =
            [&] {
              if (++sleeps <= kSleepsPerRefresh) return;
              // Runs after the script's turn on the main thread: same thread, posted later.
              (void)call_on_main<bool>([] { return true; });
              flag.set();
            },
        .main_window = [&] { return std::optional<WebviewWindow>(window()); },
        .builder_origin = [&] { return origin; },
        .current_url =
            [&](const WebviewWindow& w) {
              auto url = current_page_url(w);
              if (after_read) after_read(++reads);
              return url;
            },
        .read_bearer_token = [] { return Result<std::optional<std::string>>(std::string("bearer")); },
        .mint_jwt = [](std::string_view) { return Result<std::string>(kJwt); },
        .run_page_script =
            [](const WebviewWindow& w, std::string script, std::function<bool(const PageAddresses&)> still_wanted) {
              return run_page_script_if(w, std::move(script), std::move(still_wanted));
            },
    };
    std::atomic<bool> done{false};
    std::thread attempt([&] {
      refresh_loop_with(ports, flag);
      done = true;
    });
    const bool ended = spin_until([&] { return done.load(); }, 60s);
    if (!ended) flag.set();
    attempt.join();
    ASSERT_TRUE(ended) << "the attempt did not end";
  }

  // What the page shown now holds under the key; the lookup runs after any
  // script sent before it.
  std::string stored_jwt() { return eval("String(localStorage.getItem('corvane.bearer_token'))"); }

  void expect_no_token_message(const test::FakeBuilderPage& site) {
    // A message would have been reported by now.
    spin_until([] { return false; }, 1s);
    EXPECT_EQ(count(site, "message"), 0u) << site.origin();
  }

  static std::shared_ptr<AppCore>* core_;
  std::shared_ptr<WindowCore> core_window_;
  test::FakeBuilderPage builder_;
  test::FakeBuilderPage other_site_;
  std::shared_ptr<std::promise<void>> release_slow_builder_ = std::make_shared<std::promise<void>>();
};
std::shared_ptr<AppCore>* RefreshWebview::core_ = nullptr;

TEST_F(RefreshWebview, APageStillOnTheBuilderGetsTheJwtInStorageAndAMessage) {
  load(builder_);
  run_attempt();
  EXPECT_EQ(stored_jwt(), kJwt);
  ASSERT_TRUE(spin_until([&] { return count(builder_, "message") == 1; }, 30s));
  for (const auto& report : builder_.reports()) {
    if (report.value("kind", "") != "message") continue;
    EXPECT_EQ(report["token"], kJwt);
    EXPECT_EQ(report["origin"], builder_.origin());
  }
}

// Another site has replaced the builder after the thread's last look.
TEST_F(RefreshWebview, APageThatMovedToAnotherSiteAfterTheLastCheckGetsNothing) {
  load(builder_);
  const size_t other_loads = count(other_site_, "load");
  bool moved = false;
  run_attempt([&](int read) {
    if (read != 2) return;
    moved = window().navigate(parse_url(other_site_.origin() + "/").value()).ok() &&
            wait_loaded(other_site_, other_loads);
  });
  ASSERT_TRUE(moved) << "the other site did not load in time";
  ASSERT_TRUE(committed_on(other_site_));
  EXPECT_EQ(stored_jwt(), "null");
  expect_no_token_message(other_site_);
}

// The window shows another site and has been sent to the builder, whose page
// has not come yet: the webview reports the builder's address, but a script
// would run in the other site's document.
TEST_F(RefreshWebview, AnotherSiteWithTheBuilderStillLoadingGetsNothing) {
  std::shared_future<void> release = release_slow_builder_->get_future().share();
  builder_.server().on("GET", "/slow", [release](const httplib::Request&, httplib::Response& res) {
    release.wait_for(30s);
    res.set_content("<!doctype html><title>late builder</title>", "text/html");
  });
  load(other_site_);
  ASSERT_TRUE(window().navigate(parse_url(builder_.origin() + "/slow").value()).ok());
  ASSERT_TRUE(spin_until([&] { return !builder_.server().requests_to("/slow").empty(); }, 30s));
  auto reported = current_page_url(window());
  ASSERT_TRUE(reported.ok()) << reported.error();
  ASSERT_EQ(reported.value().str(), builder_.origin() + "/slow");

  run_attempt();
  ASSERT_TRUE(committed_on(other_site_));
  EXPECT_EQ(stored_jwt(), "null");
  expect_no_token_message(other_site_);
}

}  // namespace
}  // namespace zb

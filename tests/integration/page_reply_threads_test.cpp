// Run under ThreadSanitizer: page replies answered and released from other threads.

// A page's replies answered and let go of on other threads, as `current_jwt`
// answers from the blocking pool: the page's reply and the JavaScript context
// it is answered in are referenced and released on the main thread only,
// however the threads race. Meant for TSan as much as for the assertions.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glib_ptr.h"
#include "base/json_text.h"
#include "shell/command_bridge.h"
#include "shell/invoke_request.h"
#include "shell/main_thread.h"
#include "shell/worker_pool.h"
#include "support/main_loop.h"

namespace {

// Reference changes of the page's reply and of JavaScriptCore objects, by
// anyone, and how many of them happened off the main thread.
struct Calls {
  std::atomic<int> reply_refs{0};
  std::atomic<int> reply_unrefs{0};
  std::atomic<int> jsc_refs{0};
  std::atomic<int> jsc_unrefs{0};
  std::atomic<int> reply_off_main{0};
  std::atomic<int> jsc_off_main{0};
  // Set once the JavaScriptCore types exist, so that looking them up cannot
  // re-enter a reference change.
  std::atomic<bool> watching{false};
};
Calls g_calls;

template <class F>
F real_function(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) {
    std::fprintf(stderr, "no %s behind the test's own\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(found);
}

void note(std::atomic<int>& counter, std::atomic<int>& off_main) {
  counter.fetch_add(1);
  if (!zb::is_main_thread()) off_main.fetch_add(1);
}

void note_object(gpointer object, std::atomic<int>& counter) {
  if (!object || !g_calls.watching.load()) return;
  if (G_TYPE_CHECK_INSTANCE_TYPE(object, JSC_TYPE_CONTEXT) ||
      G_TYPE_CHECK_INSTANCE_TYPE(object, JSC_TYPE_VALUE))
    note(counter, g_calls.jsc_off_main);
}

}  // namespace

// The test's executable defines these, so the program's calls and WebKit's
// calls through its symbol table come here first; each notes the thread and
// hands over to the real one.
extern "C" WebKitScriptMessageReply* webkit_script_message_reply_ref(WebKitScriptMessageReply* reply) {
  static const auto real = real_function<WebKitScriptMessageReply* (*)(WebKitScriptMessageReply*)>(
      "webkit_script_message_reply_ref");
  note(g_calls.reply_refs, g_calls.reply_off_main);
  return real(reply);
}

extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  static const auto real =
      real_function<void (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_unref");
  note(g_calls.reply_unrefs, g_calls.reply_off_main);
  real(reply);
}

// A webview in the test's own process leaves fontconfig's and JavaScriptCore's
// one-time allocations behind at exit (the program ends by _exit instead), so
// LeakSanitizer does not judge this process.
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" gpointer(g_object_ref)(gpointer object) {
  static const auto real = real_function<gpointer (*)(gpointer)>("g_object_ref");
  note_object(object, g_calls.jsc_refs);
  return real(object);
}

extern "C" void g_object_unref(gpointer object) {
  static const auto real = real_function<void (*)(gpointer)>("g_object_unref");
  note_object(object, g_calls.jsc_unrefs);
  real(object);
}

namespace zb {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

constexpr char kHandler[] = "replies";

// How message i is answered and which thread holds the last copy of its channel.
enum class Road {
  PoolResolves,          // as `current_jwt`: answered by a pool job, which holds the last copy
  PoolRejects,           // the same with a rejection
  PoolResolvesMainLast,  // answered by a pool job; the main thread lets go last
  MainResolvesPoolLast,  // answered at once on the main thread; a pool job lets go last
  ThreadResolves,        // answered by a thread of its own, which holds the last copy
  NeverAnswered,         // a pool job lets go unanswered; WebKit settles the call with nothing
};
constexpr Road kRoads[] = {Road::PoolResolves, Road::PoolRejects, Road::PoolResolvesMainLast,
                           Road::MainResolvesPoolLast, Road::ThreadResolves, Road::NeverAnswered};
constexpr int kRoadCount = sizeof(kRoads) / sizeof(kRoads[0]);

// What the page's call i settles with.
nlohmann::json expected_envelope(int i) {
  const std::string text = std::to_string(i);
  switch (kRoads[i % kRoadCount]) {
    case Road::PoolRejects:
      return R"({"ok":false,"error":"refused )" + text + "\"}";
    case Road::NeverAnswered:
      return nullptr;
    default:
      return R"({"ok":true,"value":")" + text + "\"}";
  }
}

class PageReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mark_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  }

  void SetUp() override {
    set_main_loop_accepting(true);
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    const std::string signal = std::string("script-message-with-reply-received::") + kHandler;
    g_signal_connect(manager.get(), signal.c_str(), G_CALLBACK(on_message_signal), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), kHandler,
                                                                           nullptr);
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager.get()));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool loaded = false;
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
      if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
    };
    const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), &loaded);
    webkit_web_view_load_html(view_, "<!doctype html><title>replies</title>", "http://127.0.0.1/");
    ASSERT_TRUE(spin_until([&] { return loaded; }, 30s)) << "the page did not load";
    g_signal_handler_disconnect(view_, id);
    (void)JSC_TYPE_CONTEXT;
    (void)JSC_TYPE_VALUE;
    g_calls.watching.store(true);
  }

  void TearDown() override {
    g_calls.watching.store(false);
    pool_.shut_down();
    if (window_) gtk_widget_destroy(window_);
    set_main_loop_accepting(false);
  }

  // Sends `count` messages from the page at once and gives back what each call settled with.
  nlohmann::json send_from_page(int count) {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "count", "i", count);
    const std::string body = std::string(R"(
      const calls = Array.from({length: count}, (_, i) => window.webkit.messageHandlers.)") +
                             kHandler + R"(.postMessage(i));
      const settled = await Promise.allSettled(calls);
      return JSON.stringify(
          settled.map(s => s.status === 'fulfilled' ? s.value : 'rejected: ' + s.reason));)";
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GErrorOut error;
          auto value = GObjectPtr<JSCValue>::adopt(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                    error.out()));
          out->text =
              error ? "error: " + error.message() : take_string(jsc_value_to_string(value.get()));
          out->done = true;
        },
        &outcome);
    if (!spin_until([&] { return outcome.done; }, 60s)) return "the page's calls never settled";
    auto parsed = nlohmann::json::parse(outcome.text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(outcome.text) : parsed;
  }

  static gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<PageReplies*>(self)->on_message(jsc_value_to_int32(value), reply, value);
    return TRUE;
  }

  void on_message(int i, WebKitScriptMessageReply* reply, JSCValue* value) {
    ReplyChannel channel = page_reply_channel(reply, jsc_value_get_context(value));
    const std::string text = std::to_string(i);
    switch (kRoads[i % kRoadCount]) {
      case Road::PoolResolves:
        pool_.spawn_blocking(
            [channel = std::move(channel), text] { channel.resolve(write_json_string(text)); });
        break;
      case Road::PoolRejects:
        pool_.spawn_blocking(
            [channel = std::move(channel), text] { channel.reject_text("refused " + text); });
        break;
      case Road::PoolResolvesMainLast:
        held_on_main_.push_back(channel);
        pool_.spawn_blocking(
            [channel = std::move(channel), text] { channel.resolve(write_json_string(text)); });
        break;
      case Road::MainResolvesPoolLast:
        channel.resolve(write_json_string(text));
        pool_.spawn_blocking([channel = std::move(channel)] {});
        break;
      case Road::ThreadResolves:
        std::thread([channel = std::move(channel), text] {
          channel.resolve(write_json_string(text));
        }).detach();
        break;
      case Road::NeverAnswered:
        pool_.spawn_blocking([channel = std::move(channel)] {});
        break;
    }
  }

  WorkerPool pool_{8};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<ReplyChannel> held_on_main_;
};

TEST_F(PageReplies, AnsweredAndLetGoOfOnOtherThreadsTheyAreReferencedAndReleasedOnTheMainThreadOnly) {
  constexpr int kRounds = 3, kPerRound = 120;
  for (int round = 0; round < kRounds; ++round) {
    const int reply_refs = g_calls.reply_refs.load(), reply_unrefs = g_calls.reply_unrefs.load();
    const int jsc_refs = g_calls.jsc_refs.load();

    const nlohmann::json settled = send_from_page(kPerRound);
    ASSERT_TRUE(settled.is_array()) << settled;
    ASSERT_EQ(settled.size(), size_t(kPerRound));
    for (int i = 0; i < kPerRound; ++i) EXPECT_EQ(settled[i], expected_envelope(i)) << "message " << i;

    held_on_main_.clear();
    // WebKit's own references come and go in pairs; the bridge's must go too.
    const bool released = spin_until(
        [&] {
          return g_calls.reply_unrefs.load() - reply_unrefs == g_calls.reply_refs.load() - reply_refs;
        },
        30s);
    EXPECT_TRUE(released) << "round " << round << ": " << g_calls.reply_refs.load() - reply_refs
                          << " references to replies taken, "
                          << g_calls.reply_unrefs.load() - reply_unrefs << " dropped";
    // Not vacuous: the bridge's reference to each reply and to its context was seen.
    EXPECT_GE(g_calls.reply_refs.load() - reply_refs, kPerRound);
    EXPECT_GE(g_calls.jsc_refs.load() - jsc_refs, kPerRound);
  }
  EXPECT_EQ(g_calls.reply_off_main.load(), 0) << "reply references taken or dropped off the main thread";
  EXPECT_EQ(g_calls.jsc_off_main.load(), 0)
      << "references to contexts or values taken or dropped off the main thread";
}

}  // namespace
}  // namespace zb

// Run under ThreadSanitizer: the bus thread delivering later launches during set-up.

// The shell's start-up as the program goes through it, in this process: GTK,
// the single-instance claim on the session bus, then Shell::run with the
// program's later-launch handler and a set-up routine that registers its
// listeners, as the program's does.

#include <gtest/gtest.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/later_launch.h"
#include "context/build_app_context.h"
#include "shell/deep_link.h"
#include "shell/shell.h"
#include "start/single_instance.h"
#include "start/start.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

// What the set-up's listeners heard, in arrival order (they run on the bus thread).
struct Heard {
  std::mutex mutex;
  std::vector<std::string> events;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

// Ends gtk_main a little after `wanted` events were heard, so that a second
// delivery of one has the time to show up, or after a generous bound.
struct QuitWhenHeard {
  Heard* heard;
  size_t wanted;
  std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + 30s;
  std::optional<std::chrono::steady_clock::time_point> all_in;
};

gboolean check_heard(gpointer data) {
  auto* quit = static_cast<QuitWhenHeard*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (!quit->all_in && quit->heard->size() >= quit->wanted) quit->all_in = now;
  if ((quit->all_in && now - *quit->all_in > 1500ms) || now > quit->give_up) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// A launch that comes while the first instance is still starting, before its
// set-up has registered the listeners, waits for them: each reaches them once,
// in the order they came, whether it came before the event loop ran or while
// the set-up was running.
TEST(ShellStartUp, LaterLaunchesDuringStartUpReachTheSetUpsListenersOnce) {
  AppContext context = build_app_context(AssetTable{});
  // A name of this process's own, so no program or other test shares the hand-over.
  context.config.identifier = "app.corvane.builder.test_p" + std::to_string(::getpid());
  // The listeners are in-process; no window or page is needed for them.
  context.config.windows.clear();
  const std::string id = context.config.identifier;
  const std::string callback = "app.corvane.builder://auth/callback?code=C&state=S";

  ShellStart start = start_shell(context, true);
  ASSERT_TRUE(start.inbox) << "the hand-over name was not claimed";
  // Answered by the bus thread; nobody receives the launches yet.
  SingleInstance::send_later_launch(id, {"zunder-builder", callback}, "/before-run");
  SingleInstance::send_later_launch(id, {"zunder-builder", "--flag"}, "/before-run");

  Heard heard;
  Shell shell;
  shell.single_instance(on_second_instance).deep_link().setup([&](const AppHandle& app) -> Status {
    SingleInstance::send_later_launch(id, {"zunder-builder", "during-set-up"}, "/set-up");
    // The program's set-up holds the main thread for a while (it waits for the
    // desktop's commands) before and while it registers its listeners.
    std::this_thread::sleep_for(300ms);
    app.deep_link().on_open_url(app, [&](const Event& e) { heard.add("new-url " + e.payload); });
    app.listen("deep-link-received", [&](const Event& e) { heard.add("received " + e.payload); });
    return {};
  });
  QuitWhenHeard quit{&heard, 4};
  g_timeout_add(50, check_heard, &quit);
  shell.run(std::move(context), std::move(start));

  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.events, (std::vector<std::string>{
                              "new-url [\"" + callback + "\"]",
                              "received [\"zunder-builder\",\"" + callback + "\"]",
                              "received [\"zunder-builder\",\"--flag\"]",
                              "received [\"zunder-builder\",\"during-set-up\"]",
                          }));
}

}  // namespace
}  // namespace zb

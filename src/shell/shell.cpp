/*
 * Starts the GTK shell: it builds the shared AppCore, connects event delivery to webviews, sets
 * the default window icon and runs the GTK main loop. Facilities are chosen with builder calls
 * before run. run marks the main thread, opens the loop to posted work and queues on_ready.
 * on_ready creates the configured windows, runs the setup routine and only then attaches the
 * later-launch inbox. When gtk_main returns, posting is closed again.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/glib_ptr.h"
#include "shell/deep_link.h"
#include "shell/main_thread.h"
#include "shell/webview_window.h"
#include "shell/worker_pool.h"
#include "start/start.h"

namespace zb {
namespace {

// Draws 16 bytes, retrying on EINTR and on short reads, and hex-encodes them into 32 characters.
std::string random_bridge_key() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) fatal(std::string("failed to draw the page bridge key: ") + g_strerror(errno));
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xF]);
  }
  return key;
}

// Handed to on_ready as a raw pointer and owned by on_ready from then on.
struct ReadyData {
  AppHandle app;
  SetupRoutine setup;
  // Set with the single-instance facility when this is the first instance.
  std::shared_ptr<LaterLaunchInbox> inbox;
  LaterLaunchCallback on_later_launch;
};

gboolean on_ready(gpointer data) {
  // Taking ownership first frees the data on every return path.
  std::unique_ptr<ReadyData> ready(static_cast<ReadyData*>(data));
  const auto& config = ready->app.context().config;
  for (const auto& settings : config.windows) {
    // Windows whose settings have create unset are not made here.
    if (!settings.create) continue;
    auto created = create_webview_window(ready->app, settings);
    // A window that fails to be created stops start-up before setup runs.
    if (!created) fatal("Failed to setup app: " + created.error());
  }
  if (ready->setup) {
    auto done = ready->setup(ready->app);
    if (!done) fatal("Failed to setup app: error encountered during setup hook: " + done.error());
  }
  // Launches that came while we were starting have waited for this: only now
  // has the set-up registered the listeners that handle them.
  if (ready->inbox) {
    ready->inbox->attach([app = ready->app, callback = std::move(ready->on_later_launch)](
                             std::vector<std::string> argv, std::string cwd) {
      callback(app, std::move(argv), std::move(cwd));
    });
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// Each Shell draws its own key when constructed, and run copies it into the core.
Shell::Shell() : bridge_key_(random_bridge_key()) {}

Shell& Shell::single_instance(LaterLaunchCallback on_second_instance) {
  // Facilities are recorded in call order, and run applies them in that order.
  facilities_.push_back(Facility::SingleInstance);
  on_second_instance_ = std::move(on_second_instance);
  return *this;
}

Shell& Shell::deep_link() {
  facilities_.push_back(Facility::DeepLink);
  return *this;
}

Shell& Shell::opener() {
  facilities_.push_back(Facility::Opener);
  return *this;
}

Shell& Shell::setup(SetupRoutine routine) {
  setup_ = std::move(routine);
  return *this;
}

Shell& Shell::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

bool Shell::has(Facility facility) const {
  return std::find(facilities_.begin(), facilities_.end(), facility) != facilities_.end();
}

int Shell::run(AppContext context) {
  // start_shell is told whether the SingleInstance facility was requested.
  ShellStart start = start_shell(context, has(Facility::SingleInstance));
  return run(std::move(context), std::move(start));
}

int Shell::run(AppContext context, ShellStart start) {
  // This must come before anything checks is_main_thread, such as the page sender below.
  mark_main_thread();
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->bridge_key = bridge_key_;
  core->state = std::move(state_);
  core->invoke_handler = std::move(invoke_handler_);
  core->pool = std::make_unique<WorkerPool>();
  core->deep_link = std::make_unique<DeepLink>(core->context);
  AppHandle app(core);
  const auto& argv = start.argv;

  // Page deliveries of events are window operations: the main thread runs them.
  core->events.set_page_sender([](std::vector<EventRegistry::PageDelivery> deliveries) -> Status {
    auto deliver = [deliveries = std::move(deliveries)] {
      for (const auto& d : deliveries) {
        auto window = d.window.lock();
        // Windows that are gone, closed or have no webview are skipped; holding only weak_ptrs
        // keeps a delivery from extending a window's life.
        if (!window || !window->alive() || !window->webview) continue;
        webkit_web_view_evaluate_javascript(window->webview, d.script.c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    };
    if (is_main_thread()) {
      deliver();
      return {};
    }
    return post_to_main(std::move(deliver));
  });

  // Every window without an icon of its own shows the context's default icon;
  // the pixbuf refers to the pixels in place.
  if (const auto& icon = core->context.default_window_icon; icon.rgba.size() == icon.width * icon.height * 4) {
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }

  auto ready = std::make_unique<ReadyData>(ReadyData{app, std::move(setup_), nullptr, nullptr});
  // Posting opens before the loop runs, so work posted from now on waits in the queue until
  // gtk_main starts.
  set_main_loop_accepting(true);
  for (auto facility : facilities_) {
    switch (facility) {
      case Facility::SingleInstance:
        ready->inbox = std::move(start.inbox);
        ready->on_later_launch = on_second_instance_;
        break;
      case Facility::DeepLink:
        core->deep_link->note_launch_arguments(argv);
        break;
      case Facility::Opener:
        break;
    }
  }

  // on_ready runs from the loop once gtk_main is running, and ownership of ready passes to it.
  g_idle_add(on_ready, ready.release());
  gtk_main();
  // Once the loop has ended, posts fail with an error instead of queueing work that would never
  // run.
  set_main_loop_accepting(false);
  // run always returns 0.
  return 0;
}

}  // namespace zb

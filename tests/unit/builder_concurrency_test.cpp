// Run under ThreadSanitizer: openings and leavings of the builder racing each other.

// Openings and leavings of the builder are not serialised with one another:
// "signed-in" and "signed-out" each start a thread, and the refresh loops they
// leave behind poll their flags. Whatever the interleaving, at most one loop
// may be current, a last leaving must end them all, and no token script may
// run on the main thread once its loop's flag is set.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/builder/leave_builder.h"
#include "app/builder/open_builder.h"
#include "app/builder/refresh_loop.h"
#include "shell/app_core.h"
#include "support/desktop_tools.h"
#include "support/together.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

constexpr char kOrigin[] = "https://builder.example";

// The main thread as the shell uses it: requests from every thread run one at
// a time in the order they were queued, and a read waits for its answer.
class FakeMainThread {
 public:
  FakeMainThread() : thread_([this] { run(); }) {}
  ~FakeMainThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

  template <class T>
  T call(std::function<T()> work) {
    std::promise<T> answer;
    auto future = answer.get_future();
    post([&] { answer.set_value(work()); });
    return future.get();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  std::thread thread_;
};

struct Desk {
  RefreshLoop state;
  WebviewWindow window{std::make_shared<WindowCore>("main")};
  std::string address = "zunder://localhost/";  // the main thread's only
  std::mutex mutex;
  std::vector<std::thread> loops;
  std::vector<StopFlag> flags;
  std::atomic<int> injected{0};
  std::atomic<int> after_flag{0};  // token scripts run although their loop's flag was set
  FakeMainThread main;             // last: it ends first, while the rest is still there

  Result<Url> current() {
    return main.call<Result<Url>>([this] { return parse_reported_url(address); });
  }
  Status go(const Url& url) {
    main.post([this, to = url.str()] { address = to; });
    return {};
  }

  RefreshPorts refresh_ports(const StopFlag& flag) {
    return RefreshPorts{
        .sleep_one_second = [] { std::this_thread::yield(); },
        .main_window = [this] { return std::optional<WebviewWindow>(window); },
        .builder_origin = [] { return std::string(kOrigin); },
        .current_url = [this](const WebviewWindow&) { return current(); },
        .read_bearer_token = [] { return Result<std::optional<std::string>>(std::string("bearer")); },
        .mint_jwt = [](std::string_view) { return Result<std::string>("jwt"); },
        .run_page_script =
            [this, flag](const WebviewWindow&, std::string,
                         std::function<bool(const PageAddresses&)> still_wanted) {
              main.post([this, flag, still_wanted = std::move(still_wanted)] {
                // Read before the loop's own check: a flag seen set here was set
                // before this turn, and the script must not run.
                const bool stopped = flag.is_set();
                PageAddresses page{.active = parse_reported_url(address)};
                if (page.active) page.committed = page.active.value();
                if (!still_wanted(page)) return;
                injected.fetch_add(1);
                if (stopped) after_flag.fetch_add(1);
              });
              return Status();
            },
    };
  }

  OpenBuilderPorts open_ports() {
    return OpenBuilderPorts{
        .read_bearer_token = [] { return Result<std::optional<std::string>>(std::string("bearer")); },
        .mint_jwt = [](std::string_view) { return Result<std::string>("jwt"); },
        .main_window = [this] { return std::optional<WebviewWindow>(window); },
        .builder_origin = [] { return std::string(kOrigin); },
        .navigate =
            [this](const WebviewWindow&, const Url& url, std::function<bool()> still_wanted) {
              main.post([this, to = url.str(), still_wanted = std::move(still_wanted)] {
                if (still_wanted()) address = to;
              });
              return Status();
            },
        .start_refresh =
            [this](const StopFlag& flag) {
              std::lock_guard lock(mutex);
              flags.push_back(flag);
              loops.emplace_back([ports = refresh_ports(flag), flag] { refresh_loop_with(ports, flag); });
            },
    };
  }

  LeaveBuilderPorts leave_ports() {
    return LeaveBuilderPorts{
        .main_window = [this] { return std::optional<WebviewWindow>(window); },
        .current_url = [this](const WebviewWindow&) { return current(); },
        .builder_origin = [] { return std::string(kOrigin); },
        .run_page_script =
            [this](const WebviewWindow&, std::string) {
              main.post([] {});
              return Status();
            },
        .navigate = [this](const WebviewWindow&, const Url& url) { return go(url); },
    };
  }
};

TEST(BuilderThreads, InterleavedOpeningsAndLeavingsKeepAtMostOneLoopAndALastLeaveEndsAll) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Desk desk;
    constexpr int kThreads = 6;
    together(kThreads, [&](int i) {
      for (int n = 0; n < 5; ++n) {
        if ((i + n) % 3) open_builder_with(desk.open_ports(), desk.state);
        else leave_builder_with(desk.leave_ports(), desk.state);
        // Gives the loops time to send scripts between the steps.
        std::this_thread::sleep_for(200us);
      }
    });

    {
      std::lock_guard lock(desk.mutex);
      // Every flag that has left the state is set; only the current one may be clear.
      int clear = 0;
      for (const auto& flag : desk.flags) {
        if (flag.is_set()) continue;
        ++clear;
        std::lock_guard state_lock(desk.state.mutex);
        ASSERT_TRUE(desk.state.stop && desk.state.stop->same_as(flag)) << "a stray loop keeps running";
      }
      EXPECT_LE(clear, 1);
    }

    // The last leave must meet a loop that is sending scripts: one more
    // opening, and the leave only once the page has taken a script of a loop.
    open_builder_with(desk.open_ports(), desk.state);
    // Not an assertion: the leave below still has to end the loops before the desk goes.
    EXPECT_TRUE(test::wait_until([&] { return desk.injected.load() > 0; }, 20s, 1ms))
        << "no token script reached the page within 20 s of the last opening";

    leave_builder_with(desk.leave_ports(), desk.state);
    {
      std::lock_guard state_lock(desk.state.mutex);
      EXPECT_FALSE(desk.state.stop);
      EXPECT_TRUE(desk.state.openings.empty()) << "an ended opening left its flag listed";
    }
    // A loop that never ends hangs here.
    std::vector<std::thread> loops;
    {
      std::lock_guard lock(desk.mutex);
      loops = std::move(desk.loops);
      for (const auto& flag : desk.flags) EXPECT_TRUE(flag.is_set());
    }
    for (auto& t : loops) t.join();
    // Read after everything sent before it.
    EXPECT_EQ(desk.current().value().str(), "zunder://localhost/");
    EXPECT_EQ(desk.after_flag.load(), 0) << "of " << desk.injected.load() << " token scripts";
  }
}

}  // namespace
}  // namespace zb

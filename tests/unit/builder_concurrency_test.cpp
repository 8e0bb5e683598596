// Openings and leavings of the builder are not serialised with one another:
// "signed-in" and "signed-out" each start a thread, and the refresh loops they
// leave behind poll their flags. Whatever the interleaving, at most one loop
// may be current, and a last leaving must end them all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/builder/leave_builder.h"
#include "app/builder/open_builder.h"
#include "app/builder/refresh_loop.h"
#include "shell/app_core.h"
#include "support/together.h"

namespace zb {
namespace {

constexpr char kOrigin[] = "https://builder.example";

struct Desk {
  RefreshLoop state;
  WebviewWindow window{std::make_shared<WindowCore>("main")};
  std::mutex mutex;
  std::string address = "zunder://localhost/";
  std::vector<std::thread> loops;
  std::vector<StopFlag> flags;
  std::atomic<int> injected{0};

  Result<Url> current() {
    std::lock_guard lock(mutex);
    return parse_url(address);
  }
  Status go(const Url& url) {
    std::lock_guard lock(mutex);
    address = url.str();
    return {};
  }

  RefreshPorts refresh_ports() {
    return RefreshPorts{
        .sleep_one_second = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
        .main_window = [this] { return std::optional<WebviewWindow>(window); },
        .builder_origin = [] { return std::string(kOrigin); },
        .current_url = [this](const WebviewWindow&) { return current(); },
        .read_bearer_token = [] { return Result<std::optional<std::string>>(std::string("bearer")); },
        .mint_jwt = [](std::string_view) { return Result<std::string>("jwt"); },
        .run_page_script =
            [this](const WebviewWindow&, std::string) {
              injected.fetch_add(1);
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
        .navigate = [this](const WebviewWindow&, const Url& url) { return go(url); },
        .start_refresh =
            [this](const StopFlag& flag) {
              std::lock_guard lock(mutex);
              flags.push_back(flag);
              loops.emplace_back([ports = refresh_ports(), flag] { refresh_loop_with(ports, flag); });
            },
    };
  }

  LeaveBuilderPorts leave_ports() {
    return LeaveBuilderPorts{
        .main_window = [this] { return std::optional<WebviewWindow>(window); },
        .current_url = [this](const WebviewWindow&) { return current(); },
        .builder_origin = [] { return std::string(kOrigin); },
        .run_page_script = [](const WebviewWindow&, std::string) { return Status(); },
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

    leave_builder_with(desk.leave_ports(), desk.state);
    {
      std::lock_guard state_lock(desk.state.mutex);
      EXPECT_FALSE(desk.state.stop);
    }
    // A loop that never ends hangs here.
    std::vector<std::thread> loops;
    {
      std::lock_guard lock(desk.mutex);
      loops = std::move(desk.loops);
      for (const auto& flag : desk.flags) EXPECT_TRUE(flag.is_set());
    }
    for (auto& t : loops) t.join();
    EXPECT_EQ(desk.current().value().str(), "zunder://localhost/");
  }
}

}  // namespace
}  // namespace zb

// Run under ThreadSanitizer: the loop's thread starting, stopping and posting to the main thread.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/builder/leave_builder.h"
#include "app/builder/open_builder.h"
#include "app/builder/refresh_loop.h"
#include "shell/app_core.h"

namespace zb {
namespace {

// This is the origin the fake reports by default, and the page address starts on it.
constexpr char kOrigin[] = "https://builder.example";

// What the loop and the opening see of the outside world, and what they did to it.
struct FakeWorld {
  // Each port call appends its name here in order, so tests can see which steps an attempt reached
  // and where it stopped.
  std::vector<std::string> log;
  // `sleeps` counts calls to the sleep port. Reaching `stop_after_sleeps` sets the flag, which
  // ends a loop run after a fixed number of seconds.
  int sleeps = 0;
  // This default is far above what any test reaches, so unless a test lowers it, the flag is set
  // only by the test's own hooks.
  int stop_after_sleeps = 1000;
  StopFlag flag;

  bool has_window = true;
  std::vector<std::string> origins = {kOrigin};  // one per read; the last one repeats
  size_t origin_reads = 0;
  // The page starts on the builder origin, so by default the first attempt finds it there.
  std::optional<std::string> address = std::string(kOrigin) + "/#token=jwt-0";
  // The committed document's address, when it differs from the reported one.
  std::optional<std::string> committed;
  bool store_fails = false;
  std::optional<std::string> token = "bearer-1";
  bool mint_fails = false;
  int minted = 0;
  std::function<void()> on_read_token;
  std::function<void()> on_mint;
  // Runs when the main thread gets to a sent script, before it asks whether to run it.
  std::function<void()> on_main_thread_turn;
  bool navigation_refused = false;

  // Every `main_window` call returns this one window.
  WebviewWindow window{std::make_shared<WindowCore>("main")};

  std::optional<WebviewWindow> main_window() {
    log.push_back("window");
    if (!has_window) return std::nullopt;
    return window;
  }
  std::string builder_origin() {
    log.push_back("origin");
    // `min` clamps the index. With origins {A, B}, the first read gives A and all later reads give
    // B, which lets a test notice a second read.
    const size_t i = std::min(origin_reads++, origins.size() - 1);
    return origins[i];
  }
  Result<Url> current_url() {
    log.push_back("url");
    // With no address, `current_url` fails the way an unreadable webview would.
    if (!address) return make_error("the webview has no address");
    return parse_reported_url(*address);
  }
  // What the main thread sees of the page on its turn.
  PageAddresses page() const {
    PageAddresses page;
    if (address) page.active = parse_reported_url(*address);
    // With no separate committed value, the committed address equals the active one. With neither,
    // parsing "" fails and `committed` stays unset.
    if (auto document = parse_reported_url(committed.value_or(address.value_or("")))) {
      page.committed = document.value();
    }
    return page;
  }
  Result<std::optional<std::string>> read_token() {
    log.push_back("token");
    if (on_read_token) on_read_token();
    if (store_fails) return make_error("The name is not activatable");
    // A reset token is a successful read that finds nothing, distinct from `store_fails`.
    return token;
  }
  Result<std::string> mint(std::string_view bearer) {
    log.push_back("mint:" + std::string(bearer));
    if (on_mint) on_mint();
    if (mint_fails) return make_error("401 Unauthorized");
    // Minted JWTs are numbered jwt-1, jwt-2 and so on, so a test can tell which mint a script
    // carries.
    return "jwt-" + std::to_string(++minted);
  }

  RefreshPorts refresh_ports() {
    return RefreshPorts{
        .sleep_one_second =
            [this] {
              // The counter is incremented before the comparison, so the flag is set during the
              // `stop_after_sleeps`-th sleep itself.
              if (++sleeps == stop_after_sleeps) flag.set();
            },
        .main_window = [this] { return main_window(); },
        .builder_origin = [this] { return builder_origin(); },
        .current_url = [this](const WebviewWindow&) { return current_url(); },
        .read_bearer_token = [this] { return read_token(); },
        .mint_jwt = [this](std::string_view bearer) { return mint(bearer); },
        .run_page_script =
            [this](const WebviewWindow&, std::string script,
                   std::function<bool(const PageAddresses&)> still_wanted) {
              if (on_main_thread_turn) on_main_thread_turn();
              // `still_wanted` is the loop's own check, given the page as it stands on this turn
              // after any change made by `on_main_thread_turn`. A refused script is logged as
              // "dropped" instead.
              if (!still_wanted(page())) {
                log.push_back("dropped");
              } else {
                // The entry records the sleep count at send time, so tests check when each
                // injection happened.
                log.push_back("script@" + std::to_string(sleeps) + ":" + script);
              }
              return Status();
            },
    };
  }

  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& entry : log)
      if (entry.rfind("script@", 0) == 0) out.push_back(entry);
    return out;
  }
};

TEST(TokenScript, IsTheExactScriptWithTheJwtAsOneJsonString) {
  // The JWT is embedded as one JSON string literal. The second case shows quotes, backslashes and
  // newlines escaped, while "</script>" passes through unchanged.
  EXPECT_EQ(token_script("eyJ.a-b_c.d"),
            "(() => { const t = \"eyJ.a-b_c.d\"; try { localStorage.setItem(\"corvane.bearer_token\", "
            "t); } catch (e) {} window.postMessage({ type: \"corvane-token\", token: t }, "
            "window.location.origin); })();");
  EXPECT_EQ(token_script("a\"b\\c</script>\n"),
            "(() => { const t = \"a\\\"b\\\\c</script>\\n\"; try { localStorage.setItem("
            "\"corvane.bearer_token\", t); } catch (e) {} window.postMessage({ type: "
            "\"corvane-token\", token: t }, window.location.origin); })();");
}

TEST(RefreshLoop, InjectsAFreshJwtEverySixtySleepsAndStopsBeforeTheNextSleep) {
  FakeWorld world;
  world.stop_after_sleeps = 130;
  // The loop runs on the calling thread, so the whole run is synchronous and the log is in a
  // single order.
  refresh_loop_with(world.refresh_ports(), world.flag);

  // Stopping at 130 allows attempts after sleeps 60 and 120 but never reaches 180.
  EXPECT_EQ(world.sleeps, 130);
  const std::vector<std::string> expected = {
      "script@60:" + token_script("jwt-1"),
      "script@120:" + token_script("jwt-2"),
  };
  EXPECT_EQ(world.scripts(), expected);
  // An attempt reads the window, the origin, the current address and the token, mints, and then
  // reads the address again before sending. That second read catches a page that left while
  // minting.
  const std::vector<std::string> one_attempt = {"window", "origin", "url", "token",
                                                "mint:bearer-1", "url", "script@60:" +
                                                                            token_script("jwt-1")};
  ASSERT_GE(world.log.size(), one_attempt.size());
  EXPECT_EQ(std::vector<std::string>(world.log.begin(), world.log.begin() + one_attempt.size()),
            one_attempt);
}

TEST(RefreshLoop, ALoopWhoseFlagIsAlreadySetEndsAtItsFirstCheck) {
  FakeWorld world;
  world.flag.set();
  refresh_loop_with(world.refresh_ports(), world.flag);
  // With the flag already set, the loop neither sleeps nor calls any port.
  EXPECT_EQ(world.sleeps, 0);
  EXPECT_TRUE(world.log.empty());
}

TEST(RefreshLoop, FlagSetWhileMintingMeansNothingIsInjectedAndNoFurtherSleep) {
  FakeWorld world;
  world.on_mint = [&] { world.flag.set(); };
  refresh_loop_with(world.refresh_ports(), world.flag);
  // The flag is set inside the mint during the attempt after sleep 60. The loop sends nothing and
  // does not sleep again, so the log ends at the mint.
  EXPECT_EQ(world.sleeps, 60);
  EXPECT_TRUE(world.scripts().empty());
  EXPECT_EQ(world.log.back(), "mint:bearer-1");
}

// The sign-out sets the flag and then posts the removal: a script that was
// sent before but reaches the main thread after the flag was set would land
// after the removal and store a live JWT again.
TEST(RefreshLoop, AFlagSetBeforeTheMainThreadsTurnDropsTheSentScript) {
  FakeWorld world;
  world.on_main_thread_turn = [&] { world.flag.set(); };
  refresh_loop_with(world.refresh_ports(), world.flag);
  EXPECT_TRUE(world.scripts().empty());
  EXPECT_EQ(world.log.back(), "dropped");
  // No sleep follows the dropped script, because the flag was already set when the loop came
  // round.
  EXPECT_EQ(world.sleeps, 60);
}

// The thread's last look at the address and the script's turn on the main
// thread are apart: whatever moved in between is seen on the main thread.
TEST(RefreshLoop, APageThatIsNoLongerAllOnTheBuilderOnTheMainThreadsTurnGetsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> committed;
  } cases[] = {
      {"navigated to another site", "https://elsewhere.example/", std::nullopt},
      {"navigation to another site pending", "https://elsewhere.example/", std::string(kOrigin) + "/"},
      {"another site, navigation to the builder pending", std::string(kOrigin) + "/", "https://elsewhere.example/"},
      {"address unreadable", std::nullopt, std::string(kOrigin) + "/"},
  };
  // Each case changes the page on the main thread's turn. The script is dropped if either the
  // active or the committed address is off the builder, or if the active address is unreadable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    // 61 sleeps allow exactly one attempt, after sleep 60.
    world.stop_after_sleeps = 61;
    world.on_main_thread_turn = [&] {
      world.address = c.address;
      world.committed = c.committed;
    };
    refresh_loop_with(world.refresh_ports(), world.flag);
    EXPECT_TRUE(world.scripts().empty());
    EXPECT_EQ(world.log.back(), "dropped");
  }
}

TEST(RefreshLoop, PageThatLeftTheOriginDuringMintingGetsNothing) {
  FakeWorld world;
  // 120 sleeps allow two attempts, after sleeps 60 and 120.
  world.stop_after_sleeps = 120;
  // The page moves while the JWT is minted, so the second address read of that attempt fails the
  // origin check.
  world.on_mint = [&] { world.address = "https://elsewhere.example/"; };
  refresh_loop_with(world.refresh_ports(), world.flag);
  EXPECT_TRUE(world.scripts().empty());
  // The next attempt sees the other site at once and reads no token for it.
  EXPECT_EQ(std::count(world.log.begin(), world.log.end(), "token"), 1);
}

TEST(RefreshLoop, BothChecksOfAnAttemptUseTheOriginReadOnce) {
  FakeWorld world;
  world.stop_after_sleeps = 61;
  // A second origin read would return the moved origin. With 61 sleeps there is one attempt, and
  // that attempt must read the origin only once.
  world.origins = {kOrigin, "https://moved.example"};
  refresh_loop_with(world.refresh_ports(), world.flag);
  EXPECT_EQ(world.origin_reads, 1u);
  EXPECT_EQ(world.scripts().size(), 1u);
}

TEST(RefreshLoop, AFailedAttemptEndsQuietlyAndTheNextOneComesSixtySleepsLater) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> break_it;
    const char* last_step;
  } cases[] = {
      {"no window", [](FakeWorld& w) { w.has_window = false; }, "window"},
      {"other site", [](FakeWorld& w) { w.address = "https://elsewhere.example/"; }, "url"},
      {"start page", [](FakeWorld& w) { w.address = "zunder://localhost/"; }, "url"},
      {"unreadable address", [](FakeWorld& w) { w.address.reset(); }, "url"},
      {"origin not an address", [](FakeWorld& w) { w.origins = {"not an address"}; }, "url"},
      {"store error", [](FakeWorld& w) { w.store_fails = true; }, "token"},
      {"token deleted", [](FakeWorld& w) { w.token.reset(); }, "token"},
      {"mint refused", [](FakeWorld& w) { w.mint_fails = true; }, "mint:bearer-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    // 121 sleeps give attempts after sleeps 60 and 120, and both fail. Two "window" entries show
    // the second attempt still came on schedule after the first one failed.
    world.stop_after_sleeps = 121;
    c.break_it(world);
    refresh_loop_with(world.refresh_ports(), world.flag);
    EXPECT_TRUE(world.scripts().empty());
    EXPECT_EQ(world.sleeps, 121);
    EXPECT_EQ(std::count(world.log.begin(), world.log.end(), "window"), 2);
    // The log's last entry is the step where both attempts stopped.
    EXPECT_EQ(world.log.back(), c.last_step);
  }
}

TEST(RefreshLoop, InjectionResumesOnceTheWindowIsBackOnTheBuilder) {
  FakeWorld world;
  world.stop_after_sleeps = 180;
  world.address = "https://elsewhere.example/";
  auto ports = world.refresh_ports();
  // Wraps the sleep port so the page returns to the builder, under the /editor path, at sleep 90.
  // The attempt after sleep 60 fails at the address check without minting, so the attempt after
  // sleep 120 injects jwt-1.
  auto sleep = ports.sleep_one_second;
  ports.sleep_one_second = [&, sleep] {
    sleep();
    if (world.sleeps == 90) world.address = std::string(kOrigin) + "/editor";
  };
  refresh_loop_with(ports, world.flag);
  EXPECT_EQ(world.scripts(), std::vector<std::string>{"script@120:" + token_script("jwt-1")});
}

// The handler does nothing. It exists so SIGUSR1 interrupts the sleep instead of ending the
// process.
void ignore_signal(int) {}

TEST(SleepOneSecond, AnInterruptedSleepStillLastsTheWholeSecond) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep really returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> done{false};
  // The promise hands the sleeping thread's id back out, so signals can be aimed at that thread
  // alone.
  std::promise<pthread_t> sleeper_id;
  auto started = sleeper_id.get_future();
  // `begin` is taken before the thread starts, so the measured time covers at least the whole
  // sleep.
  const auto begin = std::chrono::steady_clock::now();
  std::thread sleeper([&] {
    sleeper_id.set_value(pthread_self());
    sleep_one_second();
    done = true;
  });
  const pthread_t id = started.get();
  // The loop interrupts the sleeper every 20 ms until it finishes. If the sleep returned early on
  // EINTR, the elapsed time would fall well short of a second.
  while (!done) {
    pthread_kill(id, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sleeper.join();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  // Restores the handler that was in place before the test.
  sigaction(SIGUSR1, &previous, nullptr);
}

// --- opening the builder ---

struct Opening {
  FakeWorld world;
  // `state` is the shared `RefreshLoop`, guarded by its mutex, holding the current stop flag and
  // the list of openings under way.
  RefreshLoop state;
  std::vector<std::string> navigations;  // loads the main thread started
  std::vector<std::string> dropped;      // loads it dropped on its turn
  // This records the flags handed to `start_refresh`, in order. No loop thread is actually
  // started.
  std::vector<StopFlag> started;
  // Stays true only if `state.mutex` was free on every call to `start_refresh`.
  bool lock_free_when_starting = true;
  // Runs when the navigation has been sent, before the main thread's turn.
  std::function<void()> on_navigate;
  // Runs after the main thread's turn, before the opening goes on.
  std::function<void()> after_main_thread_turn;

  // A leaving of the builder with no window, as a sign-out's would run on its thread.
  void leave() {
    // `main_window` returns nothing, so the leaving does its flag work without any navigation.
    LeaveBuilderPorts ports{.main_window = [] { return std::optional<WebviewWindow>(); }};
    leave_builder_with(ports, state);
  }

  OpenBuilderPorts ports() {
    return OpenBuilderPorts{
        .read_bearer_token = [this] { return world.read_token(); },
        .mint_jwt = [this](std::string_view bearer) { return world.mint(bearer); },
        .main_window = [this] { return world.main_window(); },
        .builder_origin = [this] { return world.builder_origin(); },
        .navigate =
            [this](const WebviewWindow&, const Url& url, std::function<bool()> still_wanted) -> Status {
              // A refused navigation returns before `on_navigate` and before `still_wanted`, so
              // nothing is recorded in either list.
              if (world.navigation_refused) return make_error("the event loop has ended");
              if (on_navigate) on_navigate();
              (still_wanted() ? navigations : dropped).push_back(url.str());
              if (after_main_thread_turn) after_main_thread_turn();
              return {};
            },
        .start_refresh =
            [this](const StopFlag& flag) {
              // `try_to_lock` never blocks. `owns_lock()` false means the opening still held
              // `state.mutex` while starting the loop.
              std::unique_lock lock(state.mutex, std::try_to_lock);
              lock_free_when_starting = lock_free_when_starting && lock.owns_lock();
              started.push_back(flag);
            },
    };
  }
};

TEST(OpenBuilder, NavigatesToTheOriginWithTheJwtInTheFragment) {
  // The origin is normalised: the host is lowercased, the default port 443 is dropped, and a slash
  // follows the path before the "#token=" fragment.
  struct Case {
    const char* origin;
    const char* address;
  } cases[] = {
      {"https://builder.example", "https://builder.example/#token=jwt-1"},
      {"https://Builder.Example:443", "https://builder.example/#token=jwt-1"},
      {"http://127.0.0.1:5005/app", "http://127.0.0.1:5005/app/#token=jwt-1"},
  };
  for (const auto& c : cases) {
    Opening opening;
    opening.world.origins = {c.origin};
    open_builder_with(opening.ports(), opening.state);
    EXPECT_EQ(opening.navigations, std::vector<std::string>{c.address}) << c.origin;
    ASSERT_EQ(opening.started.size(), 1u);
    // `state.stop` now holds the flag that was handed to `start_refresh`, and that flag is unset.
    ASSERT_TRUE(opening.state.stop);
    EXPECT_TRUE(opening.state.stop->same_as(opening.started[0]));
    EXPECT_FALSE(opening.started[0].is_set());
    EXPECT_TRUE(opening.lock_free_when_starting);
  }
}

TEST(OpenBuilder, AnyFailureLeavesTheRunningLoopAlone) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> break_it;
    size_t navigations;
  } cases[] = {
      {"store error", [](FakeWorld& w) { w.store_fails = true; }, 0},
      {"no token", [](FakeWorld& w) { w.token.reset(); }, 0},
      {"mint refused", [](FakeWorld& w) { w.mint_fails = true; }, 0},
      {"no window", [](FakeWorld& w) { w.has_window = false; }, 0},
      {"origin not an address", [](FakeWorld& w) { w.origins = {"not an address"}; }, 0},
      {"navigation refused", [](FakeWorld& w) { w.navigation_refused = true; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opening opening;
    // `running` stands for a loop started by an earlier opening. A failed opening must neither set
    // it nor replace it.
    const StopFlag running;
    opening.state.stop = running;
    c.break_it(opening.world);
    open_builder_with(opening.ports(), opening.state);
    EXPECT_EQ(opening.navigations.size(), c.navigations);
    EXPECT_TRUE(opening.started.empty());
    ASSERT_TRUE(opening.state.stop);
    EXPECT_TRUE(opening.state.stop->same_as(running));
    EXPECT_FALSE(running.is_set());
    EXPECT_TRUE(opening.state.openings.empty()) << "the opening's flag stays listed";
  }
}

// A sign-out while the JWT is minted used to be undone: its leaving found no
// flag of the opening to set, and the opening then sent the window to the
// builder with the fresh JWT and started a loop.
TEST(OpenBuilder, ALeavingWhileTheOpeningIsUnderWayEndsIt) {
  struct Case {
    const char* when;
    std::function<void(Opening&, std::function<void()> leave)> arrange;
    size_t dropped;  // the load was sent and then dropped on the main thread's turn
    size_t navigations;
  } cases[] = {
      {"while the token is read", [](Opening& o, auto leave) { o.world.on_read_token = leave; }, 0, 0},
      {"while the JWT is minted", [](Opening& o, auto leave) { o.world.on_mint = leave; }, 0, 0},
      {"after the load is sent", [](Opening& o, auto leave) { o.on_navigate = leave; }, 1, 0},
      // The load was started; the leaving's own navigation, sent after it, takes the window back.
      {"after the main thread's turn", [](Opening& o, auto leave) { o.after_main_thread_turn = leave; }, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Opening opening;
    const StopFlag running;
    opening.state.stop = running;
    // `exchange` returns the previous value, so the leaving runs only once even if its hook fires
    // again.
    bool left = false;
    c.arrange(opening, [&] {
      if (std::exchange(left, true)) return;
      opening.leave();
    });
    open_builder_with(opening.ports(), opening.state);

    ASSERT_TRUE(left);
    EXPECT_EQ(opening.dropped.size(), c.dropped);
    EXPECT_EQ(opening.navigations.size(), c.navigations);
    EXPECT_TRUE(opening.started.empty()) << "a loop was started after the leaving";
    // The leaving cleared `state.stop` and set the earlier loop's flag. The opening then noticed
    // it and started nothing.
    EXPECT_FALSE(opening.state.stop);
    EXPECT_TRUE(running.is_set());
    EXPECT_TRUE(opening.state.openings.empty());
  }
}

// A leaving that ran before the opening began has nothing of it to stop.
TEST(OpenBuilder, ALeavingBeforeTheOpeningDoesNotHoldItUp) {
  Opening opening;
  opening.leave();
  // The leaving finds nothing to stop, so the opening navigates and starts its loop as usual.
  open_builder_with(opening.ports(), opening.state);
  EXPECT_EQ(opening.navigations.size(), 1u);
  ASSERT_EQ(opening.started.size(), 1u);
  EXPECT_FALSE(opening.started[0].is_set());
}

TEST(OpenBuilder, ASecondOpeningStopsTheFirstLoopOnlyAfterItsOwnNavigation) {
  Opening opening;
  open_builder_with(opening.ports(), opening.state);
  ASSERT_EQ(opening.started.size(), 1u);
  const StopFlag first = opening.started[0];

  bool first_running_at_navigation = false;
  // Records whether the first loop's flag is still unset at the moment the second navigation is
  // sent.
  opening.on_navigate = [&] { first_running_at_navigation = !first.is_set(); };
  open_builder_with(opening.ports(), opening.state);

  EXPECT_TRUE(first_running_at_navigation);
  EXPECT_EQ(opening.navigations,
            (std::vector<std::string>{"https://builder.example/#token=jwt-1",
                                      "https://builder.example/#token=jwt-2"}));
  ASSERT_EQ(opening.started.size(), 2u);
  EXPECT_TRUE(first.is_set());
  EXPECT_FALSE(opening.started[1].is_set());
  EXPECT_TRUE(opening.state.stop->same_as(opening.started[1]));
}

TEST(OpenBuilder, ConcurrentOpeningsLeaveExactlyOneLoopRunning) {
  RefreshLoop state;
  std::mutex threads_mutex;
  std::vector<std::thread> loops;
  auto window = WebviewWindow(std::make_shared<WindowCore>("main"));
  std::atomic<int> minted{0};

  // Each opener runs a full opening with ports that always succeed. `start_refresh` starts a real
  // thread running the loop with a yielding sleep, so each loop spins until its flag is set.
  auto open_once = [&] {
    OpenBuilderPorts ports{
        .read_bearer_token = [] { return Result<std::optional<std::string>>(std::string("b")); },
        .mint_jwt = [&](std::string_view) { return Result<std::string>("jwt-" + std::to_string(++minted)); },
        .main_window = [&] { return std::optional<WebviewWindow>(window); },
        .builder_origin = [] { return std::string(kOrigin); },
        .navigate = [](const WebviewWindow&, const Url&, std::function<bool()>) { return Status(); },
        .start_refresh =
            [&](const StopFlag& flag) {
              RefreshPorts refresh{
                  .sleep_one_second = [] { std::this_thread::yield(); },
                  .main_window = [&] { return std::optional<WebviewWindow>(window); },
                  .builder_origin = [] { return std::string(kOrigin); },
                  .current_url = [](const WebviewWindow&) { return parse_url(kOrigin); },
                  .read_bearer_token = [] { return Result<std::optional<std::string>>(std::string("b")); },
                  .mint_jwt = [](std::string_view) { return Result<std::string>("jwt"); },
                  .run_page_script = [](const WebviewWindow&, std::string,
                                        std::function<bool(const PageAddresses&)>) { return Status(); },
              };
              // The lock guards `loops` against concurrent `emplace_back` from the opener threads.
              std::lock_guard lock(threads_mutex);
              loops.emplace_back([refresh, flag] { refresh_loop_with(refresh, flag); });
            },
    };
    open_builder_with(ports, state);
  };

  std::vector<std::thread> openers;
  for (int i = 0; i < 4; ++i) openers.emplace_back(open_once);
  for (auto& t : openers) t.join();

  StopFlag survivor;
  {
    // The loop threads are still running, so `state.stop` is read under the mutex.
    std::lock_guard lock(state.mutex);
    ASSERT_TRUE(state.stop);
    survivor = *state.stop;
  }
  EXPECT_FALSE(survivor.is_set());
  // Setting the survivor's flag ends the last loop. The other three flags were set by the later
  // openings.
  survivor.set();
  // Every loop ends once its flag is set; a hang here is the failure.
  std::lock_guard lock(threads_mutex);
  // Each of the four openings reached `start_refresh` and started a loop thread.
  EXPECT_EQ(loops.size(), 4u);
  for (auto& t : loops) t.join();
}

}  // namespace
}  // namespace zb

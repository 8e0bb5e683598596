// The test driver itself, against a minimal WebKitGTK browser: if these fail,
// a failing end-to-end test says nothing about the program.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/sanitizer_build.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// A nonempty ZB_PROBE_BROWSER in the environment wins over the compile-time path. When neither is
// set, the empty result makes SetUp skip the probe tests.
std::string probe_browser() {
  if (const char* path = std::getenv("ZB_PROBE_BROWSER"); path != nullptr && *path != '\0') return path;
#ifdef ZB_PROBE_BROWSER
  return ZB_PROBE_BROWSER;
#else
  return {};
#endif
}

bool group_gone(pid_t group) {
  // Signal 0 only probes the process group named by the negative id; ESRCH means that no member is
  // left, while other errors count as the group still being there. Polls for up to 10 s.
  return wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 10s);
}

// A page taller than the window, so the button lies below the fold, with a
// pointer log that tells a real click (trusted, with coordinates) from a script's.
constexpr const char* kPage = R"(<!doctype html>
<html><head><title>Probe page</title>
<style>html { background: rgb(32, 64, 192); } body { margin: 0; font: 16px sans-serif; }
#spacer { height: 1400px; }
#go { width: 160px; height: 40px; margin-left: 300px; }
#veil { position: fixed; left: 0; top: 0; width: 200px; height: 100px; background: #0004; }
#under { position: fixed; left: 20px; top: 20px; }</style></head>
<body><p id="out">idle</p><a id="next" href="/second">next</a><div id="spacer"></div>
<button id="go">Go</button>
<button id="under">Under</button><div id="veil"></div>
<button id="hidden" style="display: none">Hidden</button>
<script>
  document.getElementById('go').addEventListener('click', (e) => {
    const r = e.target.getBoundingClientRect();
    document.getElementById('out').textContent = JSON.stringify({
      trusted: e.isTrusted, dx: e.clientX - (r.left + r.width / 2), dy: e.clientY - (r.top + r.height / 2)});
  });
</script></body></html>)";

class ProbeBrowser : public ::testing::Test {
 protected:
  // Skips when the probe browser is not there, and fails when no X display is set.
  void SetUp() override {
    if (probe_browser().empty() || !std::filesystem::exists(probe_browser()))
      GTEST_SKIP() << "zb_probe_browser is not built (or set ZB_PROBE_BROWSER to it)";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside tests/support/desktop-session.sh";
    server_.reply("GET", "/", 200, kPage, "text/html");
    server_.reply("GET", "/second", 200, "<title>Second page</title><p id=here>second", "text/html");
  }

  // The probe receives an optional `--menu`, the window title, and the page address, in that
  // order. EXPECT is used instead of ASSERT so the function can return nullptr, which callers then
  // assert on. It waits for a complete load with a nonempty title.
  std::unique_ptr<AppProcess> open_probe(bool with_menu) {
    AppOptions options;
    options.program = probe_browser();
    if (with_menu) options.args.push_back("--menu");
    options.args.push_back("Zunder Builder");
    options.args.push_back(server_.origin() + "/");
    auto app = AppProcess::start(options);
    EXPECT_TRUE(app.ok()) << app.error();
    if (!app) return nullptr;
    auto loaded = app.value()->wait_for("document.readyState === 'complete' && document.title");
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return std::move(app).value();
  }

  TestHttpServer server_;
};

TEST_F(ProbeBrowser, EvalGivesPageValuesAsJson) {
  auto app = open_probe(false);
  ASSERT_TRUE(app);
  struct Case {
    std::string js;
    nlohmann::json value;
  } cases[] = {
      {"document.title", "Probe page"},
      {"document.getElementById('out').textContent", "idle"},
      {"({n: 1.5, list: [true, null, 'é\"'], text: document.querySelector('button').id})",
       {{"n", 1.5}, {"list", {true, nullptr, "é\""}}, {"text", "go"}}},
      {"new Promise((resolve) => setTimeout(() => resolve([location.pathname]), 200))", {"/"}},
      {"let q = 6; q * 7", 42},
      {"undefined", nullptr},
  };
  for (const auto& c : cases) {
    auto value = app->eval(c.js);
    ASSERT_TRUE(value.ok()) << c.js << ": " << value.error();
    EXPECT_EQ(value.value(), c.value) << c.js;
  }

  // Both a thrown error and a rejected promise make eval fail, with the error's message in the
  // result.
  for (std::string js : {"throw new Error('broken on purpose')",
                         "Promise.reject(new Error('broken on purpose'))"}) {
    auto thrown = app->eval(js);
    ASSERT_FALSE(thrown.ok()) << js;
    EXPECT_NE(thrown.error().find("broken on purpose"), std::string::npos) << thrown.error();
  }
}

TEST_F(ProbeBrowser, WaitForFollowsThePageThroughNavigationAndReload) {
  auto app = open_probe(false);
  ASSERT_TRUE(app);
  auto later = app->eval("setTimeout(() => { document.getElementById('out').textContent = 'late'; }, 700); 0");
  ASSERT_TRUE(later.ok()) << later.error();
  // wait_for returns the value of the expression once it is truthy, here `'seen'` from the `&&`
  // chain, after the page's timer fires 700 ms later.
  auto late = app->wait_for("document.getElementById('out').textContent === 'late' && 'seen'");
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(late.value(), "seen");

  ASSERT_TRUE(app->eval("document.getElementById('next').click()").ok());
  auto second = app->wait_for("document.title === 'Second page' && location.pathname");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), "/second");

  ASSERT_TRUE(app->eval("window.marker = 1; location.reload()").ok());
  // `marker` being undefined proves that the value now comes from the new document, not the one
  // before the reload.
  auto reloaded = app->wait_for("document.readyState === 'complete' && window.marker === undefined");
  EXPECT_TRUE(reloaded.ok()) << reloaded.error();

  // The expression throws until the element exists, and wait_for keeps polling through the throws
  // until the 1500 ms limit. It then fails with `timed out` and the expression's text.
  auto never = app->wait_for("document.getElementById('absent').textContent", 1500ms);
  ASSERT_FALSE(never.ok());
  EXPECT_NE(never.error().find("timed out"), std::string::npos) << never.error();
  EXPECT_NE(never.error().find("absent"), std::string::npos) << never.error();
}

TEST_F(ProbeBrowser, PageCallsFromTwoThreadsTakeTurns) {
  auto app = open_probe(false);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->eval("setTimeout(() => { window.done = 'yes'; }, 4000); 0").ok());
  // Written by the waiter thread and read only after join().
  Result<nlohmann::json> waited = make_error("not run");
  // Blocks for about four seconds until the page timer sets `window.done`, while the main thread
  // evaluates in between; both calls must succeed with their own values.
  std::thread waiter([&] { waited = app->wait_for("window.done"); });
  // Long enough for the waiting client to be connected: a second connection would cut it.
  std::this_thread::sleep_for(1500ms);
  auto meanwhile = app->eval("document.title");
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(waited.value(), "yes");
  ASSERT_TRUE(meanwhile.ok()) << meanwhile.error();
  EXPECT_EQ(meanwhile.value(), "Probe page");
}

TEST_F(ProbeBrowser, ClickElementIsARealPointerClickOnItsCentre) {
  // With a menu bar the webview starts lower in the window than the window's top.
  for (bool with_menu : {false, true}) {
    SCOPED_TRACE(with_menu ? "with a menu bar" : "without a menu bar");
    auto app = open_probe(with_menu);
    ASSERT_TRUE(app);
    // The result carries the webview's offset in the window. The menu bar pushes it down, but
    // never to the right.
    auto point = app->click_element("#go");
    ASSERT_TRUE(point.ok()) << point.error();
    if (with_menu) EXPECT_GT(point.value().webview_y, 0);
    else EXPECT_EQ(point.value().webview_y, 0);
    EXPECT_EQ(point.value().webview_x, 0);

    // The page logs whether the click was trusted and how far it landed from the button's centre.
    // The button lies below the fold, so a pass also means it was scrolled into view.
    auto result = app->wait_for(
        "document.getElementById('out').textContent !== 'idle' && "
        "JSON.parse(document.getElementById('out').textContent)");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value()["trusted"], true);
    EXPECT_LE(std::abs(result.value()["dx"].get<double>()), 2.0) << result.value();
    EXPECT_LE(std::abs(result.value()["dy"].get<double>()), 2.0) << result.value();
  }
}

TEST_F(ProbeBrowser, ClickElementRefusesWhatAUserCouldNotClick) {
  auto app = open_probe(true);
  ASSERT_TRUE(app);
  struct Case {
    std::string selector, reason;
  } cases[] = {
      {"#absent", "not in the page"},
      {"#hidden", "not rendered"},
      {"#under", "covered at its centre by div#veil"},
  };
  for (const auto& c : cases) {
    auto point = app->click_element(c.selector, 1500ms);
    ASSERT_FALSE(point.ok()) << c.selector;
    EXPECT_NE(point.error().find(c.reason), std::string::npos) << point.error();
  }
}

TEST_F(ProbeBrowser, ClickAndScreenshotUseTheWindow) {
  auto app = open_probe(false);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->eval("document.body.addEventListener('click', (e) => "
                        "{ window.at = [e.clientX, e.clientY, e.isTrusted]; }); 0")
                  .ok());
  // Without a menu the webview starts at the window's top-left, so window coordinates equal the
  // page's client coordinates.
  auto clicked = app->click(400, 300);
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  auto at = app->wait_for("window.at");
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at.value(), nlohmann::json({400, 300, true}));

  TempDir dir;
  auto shot = app->screenshot(dir / "window.png");
  ASSERT_TRUE(shot.ok()) << shot.error();
  auto png = read_text_file(dir / "window.png");
  ASSERT_TRUE(png.ok());
  // More than 24 bytes ensures that the width at offset 16 and the height at offset 20 can be
  // read.
  ASSERT_GT(png.value().size(), 24u);
  EXPECT_EQ(png.value().substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The IHDR chunk gives the size: the window's, not the screen's.
  auto be32 = [&](size_t at) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(png.value()[at + i]); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  };
  EXPECT_EQ(be32(16), 1280);
  EXPECT_EQ(be32(20), 800);
  // It shows the page as painted, not an empty or black buffer.
  auto pixel = run_command({"/usr/bin/convert", (dir / "window.png").string(), "-format",
                            "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]", "-crop",
                            "1x1+1200+700", "info:"},
                           30s);
  ASSERT_TRUE(pixel.ok()) << pixel.error();
  EXPECT_EQ(pixel.value().out, "32,64,192") << pixel.value().err;
}

TEST_F(ProbeBrowser, EndingTheProbeLeavesNoWebKitProcessBehind) {
  auto app = open_probe(false);
  ASSERT_TRUE(app);
  pid_t group = app->pid();
  // WebKit's web and network processes run in the program's group.
  auto children = run_command({"pgrep", "-g", std::to_string(group)}, 10s);
  ASSERT_TRUE(children.ok());
  EXPECT_GE(std::count(children.value().out.begin(), children.value().out.end(), '\n'), 3)
      << children.value().out;
  app.reset();
  EXPECT_TRUE(group_gone(group));
}

TEST(AppProcess, CapturesOutputStatusAndEnvironment) {
  TempDir dir;
  // `$*` joins the arguments with spaces, so `two words` arriving as a single argument still
  // prints as shown. `${ZB_DRIVER_REMOVED-unset}` prints `unset` only if the variable is absent.
  ASSERT_TRUE(write_executable_script(dir / "tool", R"(#!/bin/sh
echo "args:$*"
echo "set:$ZB_DRIVER_SET removed:${ZB_DRIVER_REMOVED-unset}"
echo "inspector:$WEBKIT_INSPECTOR_HTTP_SERVER" >&2
exit 3
)").ok());
  // Sets the variable in the test's own environment, so `unset` in the output proves that the
  // nullopt entry removed it for the child.
  ScopedEnv removed("ZB_DRIVER_REMOVED");
  removed.set("still here");
  AppOptions options;
  options.program = (dir / "tool").string();
  options.args = {"one", "two words"};
  options.env = {{"ZB_DRIVER_SET", "yes"}, {"ZB_DRIVER_REMOVED", std::nullopt}};
  auto app = AppProcess::start(options);
  ASSERT_TRUE(app.ok()) << app.error();

  EXPECT_EQ(app.value()->wait_exit(20s), 3);
  EXPECT_EQ(app.value()->stdout_text(), "args:one two words\nset:yes removed:unset\n");
  // The driver gives the program WEBKIT_INSPECTOR_HTTP_SERVER on loopback at the port it reports.
  EXPECT_EQ(app.value()->stderr_text(),
            "inspector:127.0.0.1:" + std::to_string(app.value()->inspector_port()) + "\n");
}

TEST(AppProcess, PageCallsOnAProgramThatEndedFailFastWithItsStderr) {
  TempDir dir;
  ASSERT_TRUE(write_executable_script(dir / "crashes", "#!/bin/sh\necho 'cannot open display' >&2\nexit 7\n").ok());
  AppOptions options;
  options.program = (dir / "crashes").string();
  auto app = AppProcess::start(options);
  ASSERT_TRUE(app.ok()) << app.error();

  // Well inside the 120 s given: the driver sees the program has gone.
  auto began = std::chrono::steady_clock::now();
  // The 120 s allowance is far beyond the 60 s bound checked next, so the call must notice the
  // exit by itself.
  auto value = app.value()->eval("document.title", 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  ASSERT_FALSE(value.ok());
  EXPECT_NE(value.error().find("exited with status 7"), std::string::npos) << value.error();
  EXPECT_NE(value.error().find("cannot open display"), std::string::npos) << value.error();

  auto window = app.value()->window_id(120s);
  ASSERT_FALSE(window.ok());
  EXPECT_NE(window.error().find("exited with status 7"), std::string::npos) << window.error();

  // Starting a program that does not exist fails, and the error names the missing path.
  auto missing = AppProcess::start(AppOptions{.program = (dir / "absent").string()});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("absent"), std::string::npos) << missing.error();
}

TEST(AppProcess, TerminateAndDestructorEndTheWholeGroup) {
  TempDir dir;
  // The child ignores SIGTERM, as a stuck helper would.
  ASSERT_TRUE(write_executable_script(dir / "stubborn", R"(#!/bin/sh
sh -c 'trap "" TERM; sleep 300' &
sleep 300
)").ok());
  AppOptions options;
  options.program = (dir / "stubborn").string();
  {
    auto app = AppProcess::start(options);
    ASSERT_TRUE(app.ok()) << app.error();
    pid_t group = app.value()->pid();
    // Waits until the group has at least three members: the script, the background shell and at
    // least one sleep.
    ASSERT_TRUE(wait_until([&] {
      auto members = run_command({"pgrep", "-g", std::to_string(group)}, 10s);
      return members.ok() && std::count(members.value().out.begin(), members.value().out.end(), '\n') >= 3;
    }, 10s));
    EXPECT_EQ(app.value()->wait_exit(300ms), std::nullopt);
    EXPECT_TRUE(app.value()->running());
    // Terminate reports an end by signal as 128 plus the signal number, as a shell would; the
    // whole group, including the child that ignores SIGTERM, must then be gone.
    EXPECT_EQ(app.value()->terminate(1s), 128 + SIGTERM);
    EXPECT_FALSE(app.value()->running());
    EXPECT_TRUE(group_gone(group));
  }
  pid_t group = -1;
  {
    auto app = AppProcess::start(options);
    ASSERT_TRUE(app.ok()) << app.error();
    group = app.value()->pid();
  }
  EXPECT_TRUE(group_gone(group));
}

// A sanitizer report that does not end the program before the test's last
// check, and a crash after it, are found when the driver lets the program go.
TEST(AppProcess, InTheSanitizerBuildsASignalOrAReportOfTheProgramFailsItsTest) {
  if (!kSanitizedBuild) GTEST_SKIP() << "the program's end is judged in the sanitizer builds only";
  // `ends_by_itself` chooses between waiting for an exit and waiting for `start` on stdout from a
  // script that keeps sleeping. `expects_abort` tells the driver that an abort is expected.
  // `failure` is text that must appear in the single failure reported when the program is let go.
  struct Case {
    const char* name;
    const char* script;
    bool ends_by_itself;
    bool expects_abort;
    const char* failure;  // nullptr: none
  } cases[] = {
      {"crash", "kill -SEGV $$", true, false,
       "ended by signal 11 (SIGSEGV), which the test did not send"},
      {"abort", "kill -ABRT $$", true, false, "ended by signal 6 (SIGABRT), which the test did not send"},
      {"abort the test expects", "echo 'fatal words' >&2; kill -ABRT $$", true, true, nullptr},
      {"ASan report, then stopped by the test",
       "echo '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1' >&2; "
       "echo '    #0 0x2 in main' >&2; echo start; exec sleep 300",
       false, false,
       "reported on its stderr:\n==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n"
       "    #0 0x2 in main\n"},
      {"UBSan report, then a clean exit", "echo 'x.cpp:3:5: runtime error: signed integer overflow' >&2",
       true, false, "x.cpp:3:5: runtime error: signed integer overflow"},
      {"TSan warning", "echo 'WARNING: ThreadSanitizer: data race (pid=9)' >&2; echo start; exec sleep 300", false,
       false, "WARNING: ThreadSanitizer: data race (pid=9)"},
      {"LSan report", "echo '==8==ERROR: LeakSanitizer: detected memory leaks' >&2; exit 23", true, false,
       "ERROR: LeakSanitizer: detected memory leaks"},
      {"stopped by the test", "echo 'plain words' >&2; echo start; exec sleep 300", false, false, nullptr},
      {"failing exit", "echo 'plain words' >&2; exit 3", true, false, nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same script path before starting it.
    ASSERT_TRUE(write_executable_script(dir / "program", std::string("#!/bin/sh\n") + c.script + "\n").ok());
    AppOptions options;
    options.program = (dir / "program").string();
    options.expects_abort = c.expects_abort;
    auto started = AppProcess::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    std::unique_ptr<AppProcess> app = std::move(started).value();
    if (c.ends_by_itself) {
      ASSERT_TRUE(app->wait_exit(20s).has_value()) << app->describe();
    } else {
      // It says "start" once its stderr is written.
      ASSERT_TRUE(wait_until([&] { return app->stdout_text() == "start\n"; }, 20s)) << app->describe();
    }

    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      app.reset();
    }
    if (c.failure == nullptr) {
      // The message is streamed only when the expectation fails, which is when a result at index 0
      // exists.
      EXPECT_EQ(failures.size(), 0) << failures.GetTestPartResult(0).message();
      continue;
    }
    ASSERT_EQ(failures.size(), 1);
    const std::string message = failures.GetTestPartResult(0).message();
    EXPECT_NE(message.find(c.failure), std::string::npos) << message;
    // The failure must also name the program's path.
    EXPECT_NE(message.find(options.program), std::string::npos) << message;
  }
}

TEST(DesktopTools, RunCommandFeedsInputAndKillsWhatOverstays) {
  // Three MiB plus `end` is more than a pipe holds, so the input has to be fed while the output is
  // being read; comparing with `== ... true` avoids printing megabytes on a mismatch.
  std::string input(3 << 20, 'x');
  input += "end";
  CommandOptions options;
  options.input = input;
  auto echoed = run_command({"cat"}, 30s, options);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed.value().status, 0);
  EXPECT_EQ(echoed.value().out.size(), input.size());
  EXPECT_EQ(echoed.value().out == input, true);

  // The exit status, stdout and stderr are kept apart.
  auto both = run_command({"sh", "-c", "echo out; echo err >&2; exit 5"}, 30s);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value().status, 5);
  EXPECT_EQ(both.value().out, "out\n");
  EXPECT_EQ(both.value().err, "err\n");

  // A background child keeps the pipes open; both go when time is up.
  auto slow = run_command({"sh", "-c", "sleep 300 & echo started; sleep 300"}, 1s);
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow.value().timed_out);
  EXPECT_EQ(slow.value().out, "started\n");

  // A program that cannot be started is an error, not a nonzero status.
  auto missing = run_command({"zb-no-such-program"}, 5s);
  EXPECT_FALSE(missing.ok());
}

TEST(DesktopTools, PortsAreFreshAndTextTailsAreShort) {
  std::set<int> ports;
  // Fifty calls must give fifty distinct ports.
  for (int i = 0; i < 50; ++i) ports.insert(free_loopback_port());
  EXPECT_EQ(ports.size(), 50u);
  // Keeps the last N lines without the final newline; with fewer lines than asked, all of them are
  // kept, and empty text stays empty.
  EXPECT_EQ(last_lines("a\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(last_lines("a\nb", 5), "a\nb");
  EXPECT_EQ(last_lines("", 5), "");
}

}  // namespace
}  // namespace zb::test

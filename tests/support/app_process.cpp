/*
 * Starts the program under test as a process-group leader, with stdin from /dev/null and
 * stdout/stderr in files inside a temporary directory, and with its WebKit inspector on a loopback
 * port. It then drives the program: JavaScript runs through a Node inspector client, and window
 * search, pointer and clicks go through xdotool. The exit status is reaped lazily under mutex_ and
 * cached in status_. terminate marks signalled_, so that end_problems can tell the test's own
 * SIGTERM/SIGKILL from other signals. click_element chains locate_element, two pointer moves, a
 * page-side check of where the pointer landed, and only then the click. On destruction the program
 * is ended and, in sanitized builds, a sanitizer report or an unexplained signal becomes a test
 * failure.
 */
#include "app_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "sanitizer_build.h"

namespace zb::test {
namespace {

using std::chrono::milliseconds;

std::filesystem::path inspector_script() {
#ifdef ZB_TEST_DIR
  // The test directory is used when the build defines it; otherwise the script is looked for
  // beside this source file.
  return std::filesystem::path(ZB_TEST_DIR) / "support" / "inspector.mjs";
#else
  return std::filesystem::path(__FILE__).parent_path() / "inspector.mjs";
#endif
}

// A JavaScript string literal holding `text`.
std::string js_string(const std::string& text) {
  // json::dump produces a double-quoted string literal that JavaScript also accepts. The replace
  // handler substitutes invalid UTF-8 instead of throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string node_program() {
  const char* node = std::getenv("ZB_NODE");
  // An empty ZB_NODE counts as unset.
  return node != nullptr && *node != '\0' ? node : "node";
}

// Node 20 keeps its WebSocket client behind a flag that Debian's own Node 18
// doesn't know; the client brings its own when there is none.
const std::vector<std::string>& node_flags() {
  // The function-local static runs the probe once per process. The probe evaluates "0" with the
  // flag, and an exit status of 0 means this node accepts the flag. --no-warnings is always
  // passed.
  static const std::vector<std::string> flags = [] {
    auto probe = run_command({node_program(), "--experimental-websocket", "-e", "0"},
                             std::chrono::seconds(20));
    std::vector<std::string> out{"--no-warnings"};
    if (probe.ok() && probe.value().status == 0) out.push_back("--experimental-websocket");
    return out;
  }();
  return flags;
}

std::string number_text(double number) {
  std::ostringstream text;
  text << number;
  return text.str();
}

// For example, 1500 ms gives "1.5".
std::string seconds_text(milliseconds duration) { return number_text(duration.count() / 1000.0); }

// xdotool's --name takes a regular expression; the title is meant literally.
std::string exact_title_pattern(const std::string& title) {
  // Each regex metacharacter gets a backslash and the whole title is anchored, so the title "a.b"
  // becomes "^a\.b$".
  std::string pattern = "^";
  for (char c : title) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

std::string short_js(const std::string& js) {
  // 117 characters plus "..." keep the shortened text at 120.
  return js.size() <= 120 ? js : js.substr(0, 117) + "...";
}

// For example: "xdotool click failed (status 1): " followed by the last ten lines of its stderr.
std::string command_failure(const std::string& what, const CommandOutput& output) {
  std::string text = what + " failed";
  if (output.timed_out) text += " (timed out)";
  else text += " (status " + std::to_string(output.status) + ")";
  std::string err = last_lines(output.err, 10);
  if (!err.empty()) text += ": " + err;
  return text;
}

// Finds the element, brings it into view and says whether a click on its
// centre would reach it; "ready" carries the centre and the viewport.
std::string element_probe_js(const std::string& css_selector) {
  // The pointer watcher is installed once per page, guarded by a window flag. It stores
  // clientX/clientY in CSS pixels, which click_element later compares with page_x/page_y.
  return "(() => {\n"
         "  const selector = " + js_string(css_selector) + ";\n"
         R"(  const name = (node) => {
    if (!node) return 'nothing';
    let text = node.tagName.toLowerCase();
    if (node.id) text += '#' + node.id;
    if (typeof node.className === 'string' && node.className.trim())
      text += '.' + node.className.trim().split(/\s+/).join('.');
    return text;
  };
  // Where the page last saw the pointer, to confirm a move before the click.
  if (!window.__zb_test_pointer_watch) {
    window.__zb_test_pointer_watch = true;
    addEventListener('mousemove', (e) => {
      window.__zb_test_pointer = {x: e.clientX, y: e.clientY, target: e.target};
    }, {capture: true, passive: true});
  }
  const element = document.querySelector(selector);
  if (!element) return {state: 'not in the page'};
  let rect = element.getBoundingClientRect();
  if (rect.width === 0 || rect.height === 0) return {state: 'not rendered (zero size)'};
  if (rect.top < 0 || rect.left < 0 || rect.bottom > innerHeight || rect.right > innerWidth) {
    element.scrollIntoView({block: 'center', inline: 'center'});
    rect = element.getBoundingClientRect();
  }
  const x = rect.left + rect.width / 2;
  const y = rect.top + rect.height / 2;
  const hit = document.elementFromPoint(x, y);
  if (!hit || !(hit === element || element.contains(hit)))
    return {state: 'covered at its centre by ' + name(hit)};
  return {state: 'ready', x, y, width: innerWidth, height: innerHeight, ratio: devicePixelRatio};
})())";
}

// The first lines of each sanitizer's reports.
constexpr std::string_view kReportMarks[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
    "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
};

// The first sanitizer report in `err`, from the start of its line; empty if none.
std::string first_sanitizer_report(const std::string& err) {
  size_t first = std::string::npos;
  // std::string::npos is the largest size_t, so std::min picks the earliest mark found and stays
  // npos only if none occur.
  for (std::string_view mark : kReportMarks) first = std::min(first, err.find(mark));
  if (first == std::string::npos) return {};
  const size_t line = err.rfind('\n', first);
  std::string report = err.substr(line == std::string::npos ? 0 : line + 1);
  size_t end = 0;
  // Each pass moves end to the next newline. After at most 80 of them the report is cut just after
  // the 80th; with fewer lines the whole rest is kept.
  for (int lines = 0; lines < 80 && end != std::string::npos; ++lines) end = report.find('\n', end + 1);
  if (end != std::string::npos) report.resize(end + 1);
  return report;
}

Result<std::pair<int, int>> window_size(unsigned long window) {
  auto geometry = run_command({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)},
                              std::chrono::seconds(20));
  if (!geometry) return std::move(geometry).take_error();
  if (geometry.value().status != 0)
    return make_error(command_failure("xdotool getwindowgeometry", geometry.value()));
  int width = -1, height = -1;
  std::istringstream lines(geometry.value().out);
  for (std::string line; std::getline(lines, line);) {
    // The offsets 6 and 7 skip "WIDTH=" and "HEIGHT=". A missing line leaves -1, which the check
    // below rejects.
    if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
    if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
  }
  if (width <= 0 || height <= 0)
    return make_error("xdotool gave no window size: " + geometry.value().out);
  return std::pair{width, height};
}

}  // namespace

std::string default_app_binary() {
#ifdef ZB_BINARY
  return ZB_BINARY;
#else
  return "zunder-builder";
#endif
}

// The output files are opened before the spawn, so a failure is reported without starting
// anything. The inspector address is set before options.env is applied, so the caller's env can
// override it.
Result<std::unique_ptr<AppProcess>> AppProcess::start(AppOptions options) {
  std::unique_ptr<AppProcess> app(new AppProcess());
  app->dir_ = std::make_unique<TempDir>("zb-app");
  app->stdout_path_ = *app->dir_ / "stdout.log";
  app->stderr_path_ = *app->dir_ / "stderr.log";
  app->inspector_port_ = free_loopback_port();

  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(app->stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd err(::open(app->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (in.get() < 0 || out.get() < 0 || err.get() < 0)
    return make_error("cannot open the output files in " + app->dir_->path().string());

  EnvChanges env = {
      {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(app->inspector_port_)}};
  for (const auto& [name, value] : options.env) env[name] = value;

  std::vector<std::string> argv = {options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  auto pid = spawn_group_leader(argv, environment_with(env), options.work_dir, in.get(), out.get(),
                                err.get());
  if (!pid) return std::move(pid).take_error();
  app->pid_ = pid.value();
  app->options_ = std::move(options);
  return app;
}

AppProcess::~AppProcess() {
  // A process that never got a pid has nothing to stop or check.
  if (pid_ <= 0) return;
  terminate(std::chrono::seconds(3));
  if (!kSanitizedBuild) return;
  // A report that did not end the program before the test's last check would
  // otherwise be lost with its temporary folder.
  if (std::string problems = end_problems(); !problems.empty()) ADD_FAILURE() << problems;
}

// A status above 128 is read as 128 plus a signal number; for example, 143 gives 15 (SIGTERM).
// That is expected only after the test's own signal. SIGABRT is also expected when expects_abort
// is set. The stderr tail is added only when a signal problem has no sanitizer report to show.
std::string AppProcess::end_problems() {
  std::string problems;
  // A status not yet reaped becomes -1 and skips the signal check.
  const int status = status_.value_or(-1);
  if (status > 128) {
    const int signal = status - 128;
    const bool ours = signalled_ && (signal == SIGTERM || signal == SIGKILL);
    if (!ours && !(options_.expects_abort && signal == SIGABRT)) {
      // sigabbrev_np returns the name without "SIG", hence the prefix added below.
      const char* name = ::sigabbrev_np(signal);
      problems += options_.program + " (pid " + std::to_string(pid_) + ") ended by signal " +
                  std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "") +
                  (signalled_ ? " after the test's SIGTERM" : ", which the test did not send") + "\n";
    }
  }
  const std::string err = stderr_text();
  if (std::string report = first_sanitizer_report(err); !report.empty()) {
    problems += options_.program + " (pid " + std::to_string(pid_) +
                ") reported on its stderr:\n" + report;
  } else if (!problems.empty()) {
    const std::string end = last_lines(err, 30);
    problems += end.empty() ? "its stderr is empty" : "the end of its stderr:\n" + end;
  }
  return problems;
}

std::string AppProcess::stdout_text() const {
  // An unreadable file yields an empty string, not an error.
  auto text = read_text_file(stdout_path_);
  return text ? std::move(text).value() : std::string();
}

std::string AppProcess::stderr_text() const {
  auto text = read_text_file(stderr_path_);
  return text ? std::move(text).value() : std::string();
}

// The caller must hold mutex_. Once a status is reaped it is cached, so the pid is reaped at most
// once.
std::optional<int> AppProcess::status_locked() {
  if (!status_) status_ = reap_if_ended(pid_);
  return status_;
}

bool AppProcess::running() {
  std::lock_guard lock(mutex_);
  return !status_locked();
}

std::optional<int> AppProcess::wait_exit(milliseconds timeout) {
  // Polls every 20 ms. If the program is still running at the timeout, status_ is still empty and
  // nullopt is returned.
  wait_until([this] { return !running(); }, timeout, milliseconds(20));
  std::lock_guard lock(mutex_);
  return status_;
}

int AppProcess::terminate(milliseconds grace) {
  std::lock_guard lock(mutex_);
  // A status it reached by itself is its own; only a running program gets our signals.
  if (!status_locked()) {
    signalled_ = true;
    status_ = end_process_group(pid_, grace);
  }
  return *status_;
}

std::string AppProcess::describe() {
  std::string text = options_.program + " (pid " + std::to_string(pid_) + ")";
  {
    std::lock_guard lock(mutex_);
    auto status = status_locked();
    text += status ? ", exited with status " + std::to_string(*status) : ", running";
  }
  std::string err = last_lines(stderr_text(), 30);
  text += err.empty() ? "; its stderr is empty" : "; the end of its stderr:\n" + err;
  return text;
}

Result<nlohmann::json> AppProcess::run_inspector(const std::string& mode, const std::string& js,
                                                 milliseconds timeout) {
  // A failure to bind the inspector port shows only in stderr, so it is checked before spending
  // time on the client.
  std::string what = (mode == "--eval" ? "eval of `" : "wait for `") + short_js(js) + "`";
  if (stderr_text().find("Failed to start remote inspector HTTP server") != std::string::npos)
    return make_error(what + ": the program could not open its inspector on port " +
                      std::to_string(inspector_port_) + "; " + describe());

  // inspector_mutex_ lets only one client talk to this program's inspector at a time.
  std::lock_guard turn(inspector_mutex_);
  CommandOptions options;
  // keep_going stops the wait once the program has ended; run_command then reports it as
  // abandoned.
  options.keep_going = [this] { return running(); };
  // The client keeps its own time; ours only guards against a client that hangs.
  std::vector<std::string> argv{node_program()};
  argv.insert(argv.end(), node_flags().begin(), node_flags().end());
  for (const std::string& a : {inspector_script().string(), std::string("--port"),
                               std::to_string(inspector_port_), mode, js, std::string("--timeout"),
                               seconds_text(timeout)})
    argv.push_back(a);
  // The extra 20 s lets the client hit its own timeout and report it before this outer limit
  // applies.
  auto output = run_command(argv,
                            timeout + std::chrono::seconds(20), options);
  if (!output) return make_error(what + ": " + output.error());
  if (output.value().abandoned) return make_error(what + ": the program ended; " + describe());
  if (output.value().status != 0)
    return make_error(command_failure(what, output.value()) + "; " + describe());
  // The non-throwing parse returns a discarded value on bad output instead of raising an
  // exception.
  auto value = nlohmann::json::parse(output.value().out, nullptr, false);
  if (value.is_discarded())
    return make_error(what + ": the inspector client printed no JSON: " + output.value().out);
  return value;
}

Result<nlohmann::json> AppProcess::eval(const std::string& js, milliseconds timeout) {
  return run_inspector("--eval", js, timeout);
}

Result<nlohmann::json> AppProcess::wait_for(const std::string& js_predicate,
                                            milliseconds timeout) {
  return run_inspector("--wait-for", js_predicate, timeout);
}

// A window found earlier is returned at once. mutex_ is not held during the search, because
// running() inside the loop takes it.
Result<unsigned long> AppProcess::window_id(milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (window_) return *window_;
  }
  std::vector<std::string> search = {"xdotool", "search", "--onlyvisible", "--pid",
                                     std::to_string(pid_), "--name",
                                     exact_title_pattern(options_.window_title)};
  std::optional<unsigned long> found;
  std::string last_error;
  wait_until(
      [&] {
        auto output = run_command(search, std::chrono::seconds(20));
        if (!output) {
          last_error = output.error();
          return true;
        }
        if (output.value().status == 0) {
          found = std::strtoul(output.value().out.c_str(), nullptr, 10);
          if (*found != 0) return true;
          found.reset();
        }
        if (output.value().status > 1) last_error = command_failure("xdotool search", output.value());
        return !running();
      },
      timeout, milliseconds(100));
  if (!found) {
    std::string text = "no mapped window titled \"" + options_.window_title + "\" of " + describe();
    if (!last_error.empty()) text += "\n" + last_error;
    return make_error(text);
  }
  std::lock_guard lock(mutex_);
  window_ = found;
  return *found;
}

// x and y are relative to the window, not the screen.
Status AppProcess::click(int x, int y) {
  auto window = window_id();
  if (!window) return std::move(window).take_error();
  auto output = run_command({"xdotool", "mousemove", "--window", std::to_string(window.value()),
                             std::to_string(x), std::to_string(y), "click", "1"},
                            std::chrono::seconds(20));
  if (!output) return std::move(output).take_error();
  if (output.value().status != 0) return make_error(command_failure("xdotool click", output.value()));
  return {};
}

Result<ClickPoint> AppProcess::locate_element(const std::string& css_selector,
                                              milliseconds timeout) {
  std::string probe = element_probe_js(css_selector);
  // The predicate yields the probe object itself when it is ready. wait_for's result therefore
  // carries x, y, width, height and ratio.
  auto ready = wait_for("(() => { const found = " + probe + "; return found.state === 'ready' && found; })()",
                        timeout);
  if (!ready) {
    // One more look, to say what kept it from being clickable.
    auto last = eval(probe, std::chrono::seconds(10));
    std::string state = last ? last.value().value("state", "?") : last.error();
    return make_error("element `" + css_selector + "` was not clickable within " +
                      seconds_text(timeout) + " s: " + state + "\n" + ready.error());
  }
  const auto& found = ready.value();

  auto window = window_id();
  if (!window) return std::move(window).take_error();
  auto size = window_size(window.value());
  if (!size) return std::move(size).take_error();

  // The webview spans the window's width and its lower part, under the menu
  // bar: whatever the window has beyond the page's viewport sits above and left of it.
  double ratio = found.value("ratio", 1.0);
  ClickPoint point;
  point.webview_x = size.value().first - static_cast<int>(std::lround(found.value("width", 0.0) * ratio));
  point.webview_y = size.value().second - static_cast<int>(std::lround(found.value("height", 0.0) * ratio));
  // A negative offset means the reported viewport is larger than the window.
  if (point.webview_x < 0 || point.webview_y < 0)
    return make_error("the page's viewport (" + found.dump() + ") does not fit in the " +
                      std::to_string(size.value().first) + "x" + std::to_string(size.value().second) +
                      " window");
  point.x = point.webview_x + static_cast<int>(std::lround(found.value("x", 0.0) * ratio));
  point.y = point.webview_y + static_cast<int>(std::lround(found.value("y", 0.0) * ratio));
  // page_x/page_y are computed back from the rounded window point, so they describe in CSS pixels
  // where the pointer will actually land.
  point.page_x = (point.x - point.webview_x) / ratio;
  point.page_y = (point.y - point.webview_y) / ratio;
  return point;
}

Result<ClickPoint> AppProcess::click_element(const std::string& css_selector,
                                             milliseconds timeout) {
  auto point = locate_element(css_selector, timeout);
  if (!point) return point;
  auto window = window_id();
  if (!window) return std::move(window).take_error();
  const auto& p = point.value();
  std::string w = std::to_string(window.value());

  // Two moves, so that the page gets a motion event even when the pointer
  // already rests on the spot.
  auto moved = run_command({"xdotool", "mousemove", "--window", w, std::to_string(p.x + 1),
                            std::to_string(p.y), "sleep", "0.05", "mousemove", "--window", w,
                            std::to_string(p.x), std::to_string(p.y)},
                           std::chrono::seconds(20));
  if (!moved) return std::move(moved).take_error();
  if (moved.value().status != 0) return make_error(command_failure("xdotool mousemove", moved.value()));

  // The page confirms where the pointer arrived before the click, so a wrong
  // guess of where the webview sits fails here instead of clicking elsewhere.
  std::ostringstream arrived;
  // The 1.5 CSS-pixel tolerance absorbs the rounding done in locate_element.
  arrived << "(() => { const p = window.__zb_test_pointer; const e = document.querySelector("
          << js_string(css_selector) << "); return !!p && !!e && e.contains(p.target) && "
          << "Math.abs(p.x - " << p.page_x << ") <= 1.5 && Math.abs(p.y - " << p.page_y << ") <= 1.5; })()";
  auto seen = wait_for(arrived.str(), std::chrono::seconds(10));
  if (!seen) {
    auto where = eval(
        "(() => { const p = window.__zb_test_pointer; if (!p) return 'no pointer motion at all';"
        " const t = p.target; return `(${p.x}, ${p.y}) over ${t.tagName.toLowerCase()}${t.id ? '#' + t.id : ''}`; })()",
        std::chrono::seconds(10));
    return make_error("the pointer moved to (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                      ") of the window did not reach `" + css_selector + "` at (" +
                      number_text(p.page_x) + ", " +
                      number_text(p.page_y) +
                      ") of the page (webview taken to start at (" + std::to_string(p.webview_x) +
                      ", " + std::to_string(p.webview_y) + ")); the page saw it last at " +
                      (where ? where.value().dump() : where.error()));
  }

  // With no coordinates, xdotool clicks wherever the pointer now rests, which is the spot the page
  // just confirmed.
  auto clicked = run_command({"xdotool", "click", "1"}, std::chrono::seconds(20));
  if (!clicked) return std::move(clicked).take_error();
  if (clicked.value().status != 0) return make_error(command_failure("xdotool click", clicked.value()));
  return point;
}

Status AppProcess::screenshot(const std::filesystem::path& png_path) {
  auto window = window_id();
  if (!window) return std::move(window).take_error();
  // A page that has just loaded may not have painted yet; two animation frames
  // later it has. A page that cannot answer is pictured as it is.
  (void)eval("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))",
             std::chrono::seconds(10));
  return screenshot_window(window.value(), png_path);
}

}  // namespace zb::test

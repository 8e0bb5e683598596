#pragma once

// Starts a real WebKitGTK program (by default zunder-builder) under the test's
// desktop session and uses it as a user would: reads its page through the
// WebKit remote inspector, clicks with the real X pointer, takes screenshots.
// Meant for one test at a time; calls may come from any thread, and page calls
// (eval, wait_for, click_element) take turns.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "desktop_tools.h"

namespace zb::test {

inline constexpr std::chrono::milliseconds kAppTimeout{30000};

// The zunder-builder of this build.
std::string default_app_binary();

struct AppOptions {
  std::string program = default_app_binary();
  std::vector<std::string> args;  // after argv[0]
  EnvChanges env;                 // on top of the test's environment
  std::filesystem::path work_dir; // empty: the test's
  std::string window_title = "Zunder Builder";
  // The test expects the program to give up with its fatal message, which
  // aborts: in the sanitizer builds its SIGABRT is then no failure.
  bool expects_abort = false;
};

// Where a click went.
struct ClickPoint {
  int x = 0, y = 0;  // in the window, device pixels
  int webview_x = 0, webview_y = 0;  // where the webview starts in the window
  double page_x = 0, page_y = 0;  // the same point in the page's viewport, CSS pixels
};

class AppProcess {
 public:
  // Starts options.program with its own free inspector port in
  // WEBKIT_INSPECTOR_HTTP_SERVER and its output going to files.
  static Result<std::unique_ptr<AppProcess>> start(AppOptions options = {});

  // Ends the program and everything in its process group. In the sanitizer
  // builds the test that started it fails here if it ended by a signal that
  // terminate() did not send, or its stderr holds a sanitizer's report.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  int inspector_port() const { return inspector_port_; }
  const std::filesystem::path& stdout_path() const { return stdout_path_; }
  const std::filesystem::path& stderr_path() const { return stderr_path_; }
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Its status once it has ended by itself within `timeout`: the exit code,
  // or 128 + the signal number.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kAppTimeout);
  bool running();
  // SIGTERM to its group, SIGKILL after `grace`; its status.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Runs `js` in the window's page (a promise is awaited) and gives its value
  // as JSON; undefined becomes null. Waits up to `timeout` for the page to be
  // there. An exception in the page is an error.
  Result<nlohmann::json> eval(const std::string& js, std::chrono::milliseconds timeout = kAppTimeout);
  // Runs `js_predicate` until its value is truthy and gives that value.
  Result<nlohmann::json> wait_for(const std::string& js_predicate,
                                  std::chrono::milliseconds timeout = kAppTimeout);

  // The X window with the title of options.window_title owned by this
  // process, once it is mapped.
  Result<unsigned long> window_id(std::chrono::milliseconds timeout = kAppTimeout);
  // A real left click at (x, y) of the window, in device pixels from its top left.
  Status click(int x, int y);
  // Waits until the first element matching `css_selector` is rendered and not
  // covered, scrolls it into view if need be, and clicks its centre with the
  // real pointer once the page has seen the pointer arrive over it.
  Result<ClickPoint> click_element(const std::string& css_selector,
                                   std::chrono::milliseconds timeout = kAppTimeout);
  // A PNG of the program's window, once its page has painted.
  Status screenshot(const std::filesystem::path& png_path);

  // "pid N, running" or "pid N, exited with status S", then its stderr's last lines.
  std::string describe();

 private:
  AppProcess() = default;
  Result<nlohmann::json> run_inspector(const std::string& mode, const std::string& js,
                                       std::chrono::milliseconds timeout);
  Result<ClickPoint> locate_element(const std::string& css_selector,
                                    std::chrono::milliseconds timeout);
  std::optional<int> status_locked();
  // What the sanitizer builds hold against the program's end; empty if nothing.
  std::string end_problems();

  AppOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path stdout_path_, stderr_path_;
  pid_t pid_ = -1;
  int inspector_port_ = 0;

  // WebKit serves one inspector connection per page: a second one cuts the first.
  std::mutex inspector_mutex_;
  std::mutex mutex_;
  std::optional<int> status_;
  bool signalled_ = false;  // terminate() sent its signals while it still ran
  std::optional<unsigned long> window_;
};

}  // namespace zb::test

#pragma once

// Small helpers for tests that drive real programs: ports, scratch folders,
// scripts, waiting, and running a command with its output captured.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zb::test {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago, from outside the
// kernel's ephemeral range where there is room, so no socket bound to port 0
// and no outgoing connection meanwhile takes it. Never the same port twice in
// one test process, so two programs started back to back cannot be handed one
// port before the first of them has bound it.
int free_loopback_port();

// Ports from `first` to `last`, both included.
struct PortSpan {
  int first = 0, last = 0;
  bool operator==(const PortSpan&) const = default;
};
// The unprivileged ports outside the ephemeral range `low`..`high`: those from
// 10000 up (away from the usual services) when there are any, else those from
// 1024 up; none when the range covers them all.
std::vector<PortSpan> ports_outside_ephemeral_range(int low, int high);

// A fresh directory under the system's temporary folder, removed with all its
// contents when this goes out of scope. Throws if none can be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

Status write_text_file(const std::filesystem::path& path, std::string_view text);
Result<std::string> read_text_file(const std::filesystem::path& path);
// Writes `text` (usually starting with "#!") and makes it executable.
Status write_executable_script(const std::filesystem::path& path, std::string_view text);

// Asks `condition` again every `interval` until it holds; false once `timeout` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// Changes to the inherited environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
// The current environment with `changes` applied, as "NAME=value" entries.
std::vector<std::string> environment_with(const EnvChanges& changes);

// Shell-style status of a finished process: its exit code, or 128 + the
// number of the signal that ended it.
int status_from_wait(int wait_status);

struct CommandOutput {
  int status = -1;  // as status_from_wait; -1 when it was killed by us
  bool timed_out = false;
  bool abandoned = false;  // options.keep_going said to stop
  std::string out;
  std::string err;
};

struct CommandOptions {
  EnvChanges env;
  std::string input;  // given on standard input, which is then closed
  std::filesystem::path work_dir;  // empty: the caller's
  // Asked while it runs; once false the command is ended and reported abandoned.
  std::function<bool()> keep_going;
};

// Runs argv[0] (looked up in PATH) in a process group of its own and
// collects its output. A command still running after `timeout` is killed with
// its whole group and reported with timed_out set; once it has ended, what it
// left running in its group is killed too. Failing to start it at all is an
// error; any exit status is a result.
Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout,
                                  const CommandOptions& options = {});

// Starts argv[0] (looked up in PATH) as the leader of a new process group,
// with `env` as its whole environment and the given descriptors as its
// standard input, output and error.
Result<pid_t> spawn_group_leader(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env,
                                 const std::filesystem::path& work_dir, int in_fd, int out_fd,
                                 int err_fd);

// Our child `leader` has ended or is to end now: unless it already has, the
// group gets SIGTERM and `grace` to let the leader leave, then everything left
// in the group gets SIGKILL and the leader is reaped. Its status, as
// status_from_wait; -1 if it was no child of ours any more.
int end_process_group(pid_t leader, std::chrono::milliseconds grace);

// The leader's status if it has ended (then its group is cleared and it is
// reaped), -1 if it is no child of ours any more, nullopt while it runs.
std::optional<int> reap_if_ended(pid_t leader);

// The last `lines` lines of `text`, for error messages.
std::string last_lines(std::string_view text, size_t lines = 30);

// Where an X window is on the screen.
struct WindowBox {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
Result<WindowBox> window_box(unsigned long id);
// A mapped window of `pid` other than `main_window`: GTK shows an open menu as
// a separate, unmanaged X window of the program.
std::optional<WindowBox> visible_popup(pid_t pid, unsigned long main_window);

// Writes a PNG of the whole X screen of $DISPLAY (xwd -root, converted by ImageMagick).
Status screenshot_screen(const std::filesystem::path& png_path);
// Writes a PNG of one X window, by its id.
Status screenshot_window(unsigned long window, const std::filesystem::path& png_path);

}  // namespace zb::test

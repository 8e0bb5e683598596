/*
 * Runs and ends external programs for tests and gathers what they leave behind. spawn_group_leader
 * starts each command as the leader of its own process group. That lets end_process_group and
 * reap_if_ended signal everything it started through that group, while the unreaped leader keeps
 * the group id reserved. run_command wires three pipes to the child, feeds its input and drains
 * its output in one poll loop, and then always ends the group. The file also hands out loopback
 * ports outside the kernel's ephemeral range, makes scratch folders and files, and reads X window
 * geometry and screenshots through xdotool, xwd and ImageMagick's convert.
 */
#include "desktop_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

// The process's own environment, which environment_with reads as the base that changes are applied
// to.
extern char** environ;

namespace zb::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string errno_text(int error) { return std::strerror(error); }

// Both ends close themselves when the Pipe goes away, so an early return leaks no descriptor.
struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec, so that programs started at the same time by other threads
  // do not inherit our end and keep it open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("pipe: " + errno_text(errno));
  Pipe p;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return p;
}

// running: not ended yet; ended: exited or killed but not yet reaped; gone: waitid failed, as for
// a pid that is no child of ours or was already reaped.
enum class ChildState { running, ended, gone };

// An ended child that is not reaped yet keeps its process group id ours:
// nobody else can be handed that id while we signal the group.
ChildState child_state(pid_t pid, bool block) {
  // info starts zeroed: with WNOHANG and no ended child, waitid succeeds without filling it, so
  // si_pid stays 0 and the answer is running.
  siginfo_t info{};
  // WNOWAIT only looks, leaving the child a zombie so its group id stays ours until reap()
  // collects it after the group is killed.
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  // Retried on EINTR; any other failure, such as ECHILD, means gone.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
    if (errno != EINTR) return ChildState::gone;
  }
  return info.si_pid == pid ? ChildState::ended : ChildState::running;
}

// Blocks until the child is collected, retrying on EINTR; -1 if waitpid fails otherwise, as for a
// pid already reaped.
int reap(pid_t pid) {
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_from_wait(wait_status);
}

// Runs once per process however many threads start commands, and the ignored disposition stays for
// the rest of the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  // Writing the input of a command that has already quit must be an error, not our death.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// After closing, fd_ is -1, so a second reset or the destructor closes nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-check keeps a self-move from closing the very descriptor it would then keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// The ports the kernel gives to binds to port 0 and to outgoing connections.
std::pair<int, int> ephemeral_port_range() {
  // Linux's current setting; when it cannot be read or holds values out of bounds, the kernel's
  // usual default 32768 to 60999 is assumed.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (range >> low >> high && low > 0 && high >= low && high <= 65535) return {low, high};
  return {32768, 60999};
}

bool bind_loopback(int sock, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A port already bound by another socket makes bind fail, which is how free_loopback_port tests
  // a port; port 0 lets the kernel choose.
  return ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// Floor 10000 is tried first and 1024 only when 10000 leaves nothing. The range 32768..60999 gives
// 10000..32767 and 61000..65535; the range 1024..65535 gives nothing with either floor, so the
// result is empty.
std::vector<PortSpan> ports_outside_ephemeral_range(int low, int high) {
  for (const int floor : {10000, 1024}) {
    std::vector<PortSpan> spans;
    if (low - 1 >= floor) spans.push_back({floor, low - 1});
    // Taking the max with floor keeps the upper span from starting below the floor: the range
    // 2000..5000 gives just 10000..65535.
    if (std::max(high + 1, floor) <= 65535) spans.push_back({std::max(high + 1, floor), 65535});
    if (!spans.empty()) return spans;
  }
  return {};
}

int free_loopback_port() {
  // The lock is held for the whole pick, so two threads cannot test and record the same port.
  static std::mutex mutex;
  // Every port returned so far in this process, by either of the two paths below.
  static std::set<int> handed_out;
  std::lock_guard lock(mutex);
  // The port is bound later by another process. One of the kernel's ephemeral
  // range could be given to some other socket in between (every loopback
  // server on port 0 and every connection takes one), so it is picked outside
  // that range, where only an explicit choice takes a port.
  const auto [low, high] = ephemeral_port_range();
  const std::vector<PortSpan> spans = ports_outside_ephemeral_range(low, high);
  // count is the total number of ports over all spans, so one uniform draw covers them evenly.
  int count = 0;
  for (const auto& span : spans) count += span.last - span.first + 1;
  // Mixing in the pid makes test processes started at the same moment draw different sequences.
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; count > 0 && attempt < 1000; ++attempt) {
    // Maps the draw onto the spans: with 10000..32767 (22768 ports) and 61000..65535, index 22768
    // passes the first span, drops to 0 and becomes 61000.
    int port = std::uniform_int_distribution<int>(0, count - 1)(pick);
    for (const auto& span : spans) {
      if (port <= span.last - span.first) {
        port += span.first;
        break;
      }
      port -= span.last - span.first + 1;
    }
    // A port already handed out is drawn again rather than returned, since the program given it
    // may not have bound it yet.
    if (handed_out.count(port)) continue;
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // When no socket can be made, the loop goes straight to the fallback, which throws if sockets
    // still cannot be made there.
    if (sock.get() < 0) break;
    // The bind only tests that the port is free: the socket closes at the end of this pass,
    // leaving the port for the caller's program.
    if (!bind_loopback(sock.get(), port)) continue;
    handed_out.insert(port);
    return port;
  }
  // Every port is ephemeral, or none outside is free: one the kernel finds
  // free now, at the small risk that it hands the same one out again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) break;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!bind_loopback(sock.get(), 0) ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      break;
    const int port = ntohs(address.sin_port);
    // A port the kernel gives again after it was already handed out is skipped; after 100 tries
    // the function gives up with an exception.
    if (handed_out.insert(port).second) return port;
  }
  throw std::runtime_error("no free TCP port on 127.0.0.1");
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X's in place and creates the directory with owner-only access, hence
  // the writable pattern.data().
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are ignored here because a destructor must not throw, and a leftover scratch folder
  // does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
  // An existing file is truncated. The stream is closed before the check, so a failed flush of the
  // last data also counts as an error.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return make_error("cannot write " + path.string());
  return {};
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status write_executable_script(const std::filesystem::path& path, std::string_view text) {
  ZB_TRY(write_text_file(path, text));
  std::error_code error;
  // The mode becomes rwxr-xr-x (0755), so group and others can read and run the script too.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                               error);
  if (error) return make_error("chmod " + path.string() + ": " + error.message());
  return {};
}

bool wait_until(const std::function<bool()>& condition, milliseconds timeout,
                milliseconds interval) {
  // The condition is asked once even with a zero timeout, and once more after the last sleep. Each
  // sleep is cut to the time remaining, so the wait ends close to the deadline.
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - Clock::now()));
  }
}

std::vector<std::string> environment_with(const EnvChanges& changes) {
  // Entries are keyed by name in a map, so the result is sorted by name. A name listed twice in
  // environ keeps its first entry, and entries without '=' are dropped.
  std::map<std::string, std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    entries.emplace(std::string(text.substr(0, equals)), std::string(text));
  }
  for (const auto& [name, value] : changes) {
    // A change replaces the whole entry: {"LANG", "C"} yields "LANG=C". nullopt removes the name,
    // and removing an absent name does nothing.
    if (value)
      entries[name] = name + "=" + *value;
    else
      entries.erase(name);
  }
  std::vector<std::string> env;
  env.reserve(entries.size());
  for (auto& [name, entry] : entries) env.push_back(std::move(entry));
  return env;
}

// exit(3) gives 3 and death by SIGKILL (9) gives 137; a stopped or continued status gives -1.
int status_from_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

Result<pid_t> spawn_group_leader(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env,
                                 const std::filesystem::path& work_dir, int in_fd, int out_fd,
                                 int err_fd) {
  if (argv.empty()) return make_error("no program to start");
  // Set before the first spawn, so that writes to a child's input pipe in run_command fail with
  // EPIPE instead of ending the test.
  ignore_sigpipe_once();

  // posix_spawnp takes null-terminated char* arrays; the strings stay owned by argv and env, which
  // outlive the call.
  std::vector<char*> c_argv;
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const auto& entry : env) c_env.push_back(const_cast<char*>(entry.c_str()));
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 actions run in the child, so descriptors made close-on-exec still reach it as 0, 1
  // and 2.
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // addchdir_np is a glibc extension; an empty work_dir keeps the caller's directory.
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and with these six at their default action, whatever
  // the test process blocked or ignored. This way SIGTERM from end_process_group and SIGPIPE act
  // on it as usual.
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own group, so that it and everything it starts can be ended together.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so that value is what gets
  // turned into text.
  int error = ::posix_spawnp(&pid, c_argv[0], &actions, &attributes, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return make_error("cannot start " + argv[0] + ": " + errno_text(error));
  return pid;
}

int end_process_group(pid_t leader, milliseconds grace) {
  // A gone leader returns at once without any signal, because its group id is no longer held for
  // us. With grace 0, as run_command passes, a running leader gets SIGTERM and then SIGKILL right
  // away.
  if (child_state(leader, false) == ChildState::gone) return -1;
  if (child_state(leader, false) == ChildState::running) {
    ::kill(-leader, SIGTERM);
    // Polled every 20 ms; the wait ends as soon as the leader has ended, even if helpers remain in
    // its group.
    wait_until([&] { return child_state(leader, false) != ChildState::running; }, grace,
               milliseconds(20));
  }
  // Helpers it left behind in its group (WebKit's web and network processes
  // linger after their parent) go with it.
  ::kill(-leader, SIGKILL);
  // The blocking waitid, which does not reap, waits for the SIGKILL to take the leader; only then
  // does reap collect its status.
  if (child_state(leader, true) == ChildState::gone) return -1;
  return reap(leader);
}

std::optional<int> reap_if_ended(pid_t leader) {
  // Unlike end_process_group, this never sends SIGTERM and never waits: a running leader is left
  // alone.
  switch (child_state(leader, false)) {
    case ChildState::running:
      return std::nullopt;
    case ChildState::gone:
      return -1;
    case ChildState::ended:
      break;
  }
  ::kill(-leader, SIGKILL);
  return reap(leader);
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv, milliseconds timeout,
                                  const CommandOptions& options) {
  // The child reads from in and writes to out and err; each pipe is close-on-exec, so only the
  // dup2 in spawn_group_leader hands ends to the child.
  auto in = make_pipe();
  if (!in) return std::move(in).take_error();
  auto out = make_pipe();
  if (!out) return std::move(out).take_error();
  auto err = make_pipe();
  if (!err) return std::move(err).take_error();

  auto pid = spawn_group_leader(argv, environment_with(options.env), options.work_dir,
                                in.value().read.get(), out.value().write.get(),
                                err.value().write.get());
  if (!pid) return std::move(pid).take_error();
  // The parent closes the child's ends, so reads see end-of-file once the child and everything it
  // started have closed theirs.
  in.value().read.reset();
  out.value().write.reset();
  err.value().write.reset();

  ::fcntl(in.value().write.get(), F_SETFL, O_NONBLOCK);
  // With no input the write end closes at once, so the child reads end-of-file immediately instead
  // of waiting on stdin.
  if (options.input.empty()) in.value().write.reset();

  CommandOutput result;
  size_t input_sent = 0;
  auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> ended_at;
  while (true) {
    // Rebuilt on each pass from the descriptors still open; sinks[i] says where the data of fds[i]
    // goes, and null marks the input pipe.
    pollfd fds[3];
    std::string* sinks[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    if (out.value().read.get() >= 0) {
      fds[count] = {out.value().read.get(), POLLIN, 0};
      sinks[count++] = &result.out;
    }
    if (err.value().read.get() >= 0) {
      fds[count] = {err.value().read.get(), POLLIN, 0};
      sinks[count++] = &result.err;
    }
    if (in.value().write.get() >= 0) fds[count++] = {in.value().write.get(), POLLOUT, 0};
    // The loop stops only once every pipe is closed and the child has ended; with nothing open and
    // the child still running, the poll just sleeps 20 ms.
    if (count == 0 && ended_at) break;

    ::poll(fds, count, 20);
    // The poll result is not checked: a timeout or EINTR leaves every revents at 0, and the pass
    // goes on to the checks below.
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i] == nullptr) {
        // Input is written as far as the non-blocking pipe takes it; a partial write continues
        // from input_sent on a later pass.
        ssize_t n = ::write(fds[i].fd, options.input.data() + input_sent,
                            options.input.size() - input_sent);
        if (n > 0) input_sent += static_cast<size_t>(n);
        // A hard error, such as EPIPE from a child that quit without reading, counts all input as
        // sent, so the pipe is closed and no longer polled.
        if (n < 0 && errno != EAGAIN && errno != EINTR) input_sent = options.input.size();
        if (input_sent == options.input.size()) in.value().write.reset();
        continue;
      }
      char buffer[65536];
      // POLLHUP without data also lands here and reads 0, which closes that descriptor.
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (sinks[i] == &result.out ? out.value().read : err.value().read).reset();
      }
    }

    // ended_at marks when the child was first seen ended or gone; from then on only the one-second
    // allowance below bounds the loop.
    if (!ended_at && child_state(pid.value(), false) != ChildState::running) ended_at = Clock::now();
    // Something it started may hold our pipes open long after it has gone.
    if (ended_at && Clock::now() - *ended_at > std::chrono::seconds(1)) break;
    // The timeout and keep_going apply only while the child runs; after it has ended, the
    // remaining output is still drained.
    if (!ended_at && Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (!ended_at && options.keep_going && !options.keep_going()) {
      result.abandoned = true;
      break;
    }
  }
  // Always called: it kills helpers left in the group and reaps the leader, or sends SIGTERM and
  // then SIGKILL at once to a child that timed out or was abandoned.
  int status = end_process_group(pid.value(), milliseconds(0));
  // Those two cases report -1 even though the killed child has a real status, such as 143 after
  // SIGTERM.
  result.status = result.timed_out || result.abandoned ? -1 : status;
  return result;
}

std::string last_lines(std::string_view text, size_t lines) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = text.size();
  for (size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == lines) break;
  }
  return std::string(text.substr(start));
}

namespace {

const char* convert_program() {
  // Looked up once per process: /usr/bin/convert when it exists, otherwise PATH decides.
  static const char* program =
      std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
  return program;
}

Status xwd_to_png(std::vector<std::string> xwd_argv, const std::filesystem::path& png_path) {
  // The dump passes through memory: xwd's stdout becomes convert's stdin, where "xwd:-" tells
  // convert to read that format from standard input.
  auto dump = run_command(xwd_argv, std::chrono::seconds(30));
  if (!dump) return std::move(dump).take_error();
  // A zero status with empty output still fails, since convert would have nothing to read.
  if (dump.value().status != 0 || dump.value().out.empty())
    return make_error("xwd failed (status " + std::to_string(dump.value().status) +
                      "): " + last_lines(dump.value().err, 5));
  CommandOptions options;
  options.input = std::move(dump.value().out);
  auto converted = run_command({convert_program(), "xwd:-", "png:" + png_path.string()},
                               std::chrono::seconds(60), options);
  if (!converted) return std::move(converted).take_error();
  if (converted.value().status != 0)
    return make_error("convert failed (status " + std::to_string(converted.value().status) +
                      "): " + last_lines(converted.value().err, 5));
  std::error_code error;
  // Besides convert's exit status, the file must exist and be non-empty: a missing file sets
  // error, and an empty one has size 0.
  if (std::filesystem::file_size(png_path, error) == 0 || error)
    return make_error("convert wrote no picture to " + png_path.string());
  return {};
}

}  // namespace

Result<WindowBox> window_box(unsigned long id) {
  // Parses the KEY=value lines of xdotool's --shell output; other keys are ignored, and atoi turns
  // a malformed value into 0.
  auto geometry = run_command({"xdotool", "getwindowgeometry", "--shell", std::to_string(id)},
                              std::chrono::seconds(20));
  if (!geometry) return std::move(geometry).take_error();
  if (geometry.value().status != 0)
    return make_error("xdotool getwindowgeometry: " + geometry.value().err);
  WindowBox box{id};
  std::istringstream lines(geometry.value().out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (name == "X") box.x = value;
    if (name == "Y") box.y = value;
    if (name == "WIDTH") box.width = value;
    if (name == "HEIGHT") box.height = value;
  }
  // A zero or missing width or height, including one from such a malformed value, is an error
  // carrying xdotool's output.
  if (box.width <= 0 || box.height <= 0) return make_error("no geometry: " + geometry.value().out);
  return box;
}

std::optional<WindowBox> visible_popup(pid_t pid, unsigned long main_window) {
  // Any failure of the search gives nullopt rather than an error. Otherwise the first listed
  // window other than main_window whose geometry can be read is returned.
  auto found = run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                           std::chrono::seconds(20));
  if (!found || found.value().status != 0) return std::nullopt;
  std::istringstream ids(found.value().out);
  for (unsigned long id; ids >> id;) {
    if (id == main_window) continue;
    auto box = window_box(id);
    if (box) return box.value();
  }
  return std::nullopt;
}

Status screenshot_screen(const std::filesystem::path& png_path) {
  return xwd_to_png({"xwd", "-root", "-silent"}, png_path);
}

Status screenshot_window(unsigned long window, const std::filesystem::path& png_path) {
  return xwd_to_png({"xwd", "-id", std::to_string(window), "-silent"}, png_path);
}

}  // namespace zb::test

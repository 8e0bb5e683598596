// Starts a program and reports on standard output when it was exec'ed and
// when it ended, on CLOCK_REALTIME in milliseconds: the clock a page's
// performance.timeOrigin is based on, so the two can be subtracted.
//
//   zb_bench_launch [--trace-pids FILE] LOG PROGRAM [ARG...]
//
// Prints "exec PID MS MONO_MS" as soon as PROGRAM runs (or "failed TEXT" and
// exits 127), MONO_MS being the same moment on CLOCK_MONOTONIC (the clock of
// the kernel's trace), then "exit STATUS MS" when it has ended; STATUS is its
// exit code or 128 + the signal that ended it. PROGRAM leads a process group
// of its own (its id is PID), with standard output and error appended to LOG.
// With --trace-pids the child appends its pid to FILE (a tracefs
// set_event_pid) before the exec, so a trace follows it from its first moment.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double clock_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double realtime_ms() { return clock_ms(CLOCK_REALTIME); }

struct ExecStamp {
  double realtime_ms;
  double monotonic_ms;
};

bool read_all(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opened without O_TRUNC: tracefs adds the pid instead of replacing the list.
void add_trace_pid(const char* file) {
  const int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  (void)!write(fd, text, static_cast<size_t>(length));
  close(fd);
}

[[noreturn]] void child(int report, const char* trace_pids, const char* log, char** argv) {
  setpgid(0, 0);
  if (trace_pids) add_trace_pid(trace_pids);
  const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (in >= 0) dup2(in, STDIN_FILENO);
  ExecStamp stamp{};
  stamp.monotonic_ms = clock_ms(CLOCK_MONOTONIC);
  stamp.realtime_ms = realtime_ms();
  (void)!write(report, &stamp, sizeof stamp);
  execv(argv[0], argv);
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const char* trace_pids = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--trace-pids") == 0) {
    trace_pids = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--trace-pids FILE] LOG PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  // The report pipe closes on a successful exec, which tells the two outcomes apart.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    std::printf("failed pipe: %s\n", std::strerror(errno));
    return 127;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::printf("failed fork: %s\n", std::strerror(errno));
    return 127;
  }
  if (pid == 0) child(report[1], trace_pids, argv[1], argv + 2);
  close(report[1]);

  ExecStamp stamp{};
  int exec_error = 0;
  const bool stamped = read_all(report[0], &stamp, sizeof stamp);
  const bool exec_failed = stamped && read_all(report[0], &exec_error, sizeof exec_error);
  close(report[0]);

  if (!stamped || exec_failed) {
    std::printf("failed exec %s: %s\n", argv[2],
                exec_failed ? std::strerror(exec_error) : "the child ended before exec");
    waitpid(pid, nullptr, 0);
    return 127;
  }
  std::printf("exec %d %.3f %.3f\n", static_cast<int>(pid), stamp.realtime_ms, stamp.monotonic_ms);
  std::fflush(stdout);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  const double exit_ms = realtime_ms();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("exit %d %.3f\n", code, exit_ms);
  return 0;
}

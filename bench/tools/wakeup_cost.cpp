// What this machine charges a thread for waking up: sleeps COUNT times for
// INTERVAL_MS on CLOCK_MONOTONIC, the way a polling loop does, and prints
// {"wakeups": COUNT, "cpu_ms": ...}, the CPU time its thread was charged.
// On bare metal a wake-up costs microseconds, on some virtual machines about
// a millisecond; idle figures are read against it.
//
//   zb_bench_wakeups COUNT INTERVAL_MS

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT INTERVAL_MS\n", argv[0]);
    return 2;
  }
  const long count = std::atol(argv[1]);
  const long interval_ns = std::atol(argv[2]) * 1000000L;
  const double before = thread_cpu_ms();
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (long i = 0; i < count; ++i) {
    deadline.tv_nsec += interval_ns;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {}
  }
  std::printf("{\"wakeups\": %ld, \"cpu_ms\": %.3f}\n", count, thread_cpu_ms() - before);
  return 0;
}

/*
 * Starts detached threads and aborts the process with a message on unrecoverable errors.
 */
#include "base/threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zb {

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  // abort runs no clean-up, so flushing first keeps the message.
  std::fflush(stderr);
  std::abort();
}

void fatal(const std::string& message) { fatal(message.c_str()); }

}  // namespace zb

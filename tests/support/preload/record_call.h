#pragma once

// For the shims that tests load into the program: appends "PID WHAT" to the
// file that ZB_PRELOAD_LOG names, once per process and name.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zb_preload {

inline void record_call(const std::string& what) {
  const char* file = getenv("ZB_PRELOAD_LOG");
  if (!file) return;
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::to_string(getpid()) + " " + what + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// What a shim does when the library it wraps is not there to call on.
[[noreturn]] inline void no_next(const char* symbol) {
  record_call(std::string(symbol) + " without the real one");
  fprintf(stderr, "shim: dlsym(RTLD_NEXT, \"%s\") found nothing\n", symbol);
  abort();
}

}  // namespace zb_preload

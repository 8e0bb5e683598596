// Preloaded into the program by tests: counts the program module's own
// releases of JavaScriptCore objects, and writes the count to the file that
// ZB_COUNT_UNREF_FILE names after every one. A library the program loads so
// that it binds past the preload would leave the count at zero.

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-object.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<long> released{0};

bool called_from_the_module(void* return_address) {
  Dl_info info{};
  if (!dladdr(return_address, &info) || !info.dli_fname) return false;
  // The program may load its module through a descriptor: the real name is the file's.
  char real[PATH_MAX];
  const char* name = realpath(info.dli_fname, real) ? real : info.dli_fname;
  const char* base = std::strrchr(name, '/');
  return std::strcmp(base ? base + 1 : name, "zunder-builder-app.so") == 0;
}

void write_count(long count) {
  const char* file = getenv("ZB_COUNT_UNREF_FILE");
  if (!file) return;
  const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(count) + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_object_unref(gpointer object) {
  using Unref = void (*)(gpointer);
  static const Unref next = reinterpret_cast<Unref>(dlsym(RTLD_NEXT, "g_object_unref"));
  if (object && called_from_the_module(__builtin_return_address(0))) {
    const char* type = g_type_name(G_TYPE_FROM_INSTANCE(object));
    if (type && std::strncmp(type, "JSC", 3) == 0) write_count(++released);
  }
  next(object);
}

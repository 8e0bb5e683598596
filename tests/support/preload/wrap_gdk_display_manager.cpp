// Preloaded into the program by tests: a wrapper of a GDK function that GTK
// calls while it initialises, finding the real one the usual way, through
// RTLD_NEXT at its first call. The real one is there only if GDK stands in
// the global scope by then.

#include <dlfcn.h>

#include <atomic>

#include "record_call.h"

extern "C" __attribute__((visibility("default"))) void* gdk_display_manager_get() {
  using Get = void* (*)();
  static const Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "gdk_display_manager_get"));
  if (!next) zb_preload::no_next("gdk_display_manager_get");
  static std::atomic<bool> recorded{false};
  if (!recorded.exchange(true)) zb_preload::record_call("gdk_display_manager_get");
  return next();
}

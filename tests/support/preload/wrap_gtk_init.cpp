// Preloaded into the program by tests: a wrapper of GTK's initialisation,
// which a program that calls GTK through the ordinary lookup reaches first.

#include <dlfcn.h>

#include "record_call.h"

extern "C" __attribute__((visibility("default"))) int gtk_init_with_args(
    int* argc, char*** argv, const char* parameter_string, const void* entries,
    const char* translation_domain, void** error) {
  using Init = int (*)(int*, char***, const char*, const void*, const char*, void**);
  static const Init next = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "gtk_init_with_args"));
  if (!next) zb_preload::no_next("gtk_init_with_args");
  zb_preload::record_call("gtk_init_with_args");
  return next(argc, argv, parameter_string, entries, translation_domain, error);
}

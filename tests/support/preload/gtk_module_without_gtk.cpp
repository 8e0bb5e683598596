// A GTK module for GTK_MODULES, linked without GTK, as several third-party
// modules are: it relies on the GTK of the program that loads it.

#include "record_call.h"

extern "C" unsigned gtk_get_major_version();

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {
  zb_preload::record_call("gtk_module_init under GTK " + std::to_string(gtk_get_major_version()));
}

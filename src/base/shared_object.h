#pragma once

#include "base/result.h"

namespace zb {

// Opens the shared object `file` in the executable's own folder (symbolic
// links resolved) with the dlopen `flags`, and finds `symbol` in it. The
// object stays loaded until the process ends. The error is GLib's or the
// dynamic loader's text. Without the executable's own path there is no
// fall-back: wherever the program was started from is no place to load code
// from.
Result<void*> load_symbol_beside_executable(const char* file, const char* symbol, int flags);

}  // namespace zb

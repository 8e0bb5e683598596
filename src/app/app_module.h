#pragma once

// The program's second file: everything only the first instance needs (the
// webview shell, the identity client, the credential store and the program's
// own routines), loaded by run() once this launch has turned out to be the
// first. A later launch never maps WebKit, libcurl or libsecret.

#include "base/app_context_types.h"
#include "start/start.h"

namespace zb {

// The module's file name, found beside the executable.
inline constexpr char kAppModuleFile[] = "zunder-builder-app.so";
inline constexpr char kAppModuleEntry[] = "zunder_builder_main";

// Takes both over and runs the event loop; returns its exit code.
using AppModuleEntry = int (*)(AppContext* context, ShellStart* start);

}  // namespace zb

extern "C" int zunder_builder_main(zb::AppContext* context, zb::ShellStart* start);

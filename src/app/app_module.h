#pragma once

// The program's second file: everything only the first instance needs (the
// webview shell, the identity client, the credential store and the program's
// own routines), loaded by run() once this launch has turned out to be the
// first. A later launch never maps WebKit, libcurl or libsecret.

#include "base/app_context_types.h"
#include "base/program_files.h"
#include "base/shared_object.h"
#include "start/start.h"

namespace zb {

inline constexpr char kAppModuleEntry[] = "zunder_builder_main";

// Takes all three over and runs the event loop; returns its exit code.
// `http_client` is the program's HTTP client file, opened at start-up.
using AppModuleEntry = int (*)(AppContext* context, ShellStart* start, SharedObjectFile* http_client);

}  // namespace zb

extern "C" int zunder_builder_main(zb::AppContext* context, zb::ShellStart* start,
                                   zb::SharedObjectFile* http_client);

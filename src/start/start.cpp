#include "start/start.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "base/glib_ptr.h"
#include "base/threads.h"
#include "start/single_instance.h"

namespace zb {
namespace {

// The executable does not link GTK: its libraries would stand in the global
// scope, which each of the ~74,000 relocations of WebKit and JavaScriptCore
// searches before the module's own libraries when the module is loaded. The
// first instance loads the module, and GTK with it, before GTK goes global.
constexpr char kGtkLibrary[] = "libgtk-3.so.0";
using GtkInitWithArgs = gboolean (*)(int* argc, char*** argv, const char* parameter_string,
                                     const GOptionEntry* entries, const char* translation_domain,
                                     GError** error);

}  // namespace

void init_gtk() {
  constexpr char kFailed[] = "Failed to initialize gtk backend!: ";
  // Global before the first call: a preloaded wrapper finds the real function
  // through RTLD_NEXT only there, and so do GTK modules that do not link GTK.
  // A GTK the module brought is only shown to the whole program.
  if (!dlopen(kGtkLibrary, RTLD_LAZY | RTLD_GLOBAL)) fatal(kFailed + std::string(dlerror()));
  // Looked up as a linked call binds, so a preloaded gtk_init_with_args comes first.
  auto init = reinterpret_cast<GtkInitWithArgs>(dlsym(RTLD_DEFAULT, "gtk_init_with_args"));
  if (!init) fatal(kFailed + std::string(dlerror()));
  GErrorOut gtk_error;
  if (!init(nullptr, nullptr, nullptr, nullptr, nullptr, gtk_error.out())) {
    fatal(kFailed + (gtk_error ? gtk_error.message() : std::string("cannot open display")));
  }
}

ShellStart claim_instance(const AppContext& context, bool single_instance) {
  ShellStart start;
  start.argv = process_arguments();
  // Names the window class and WebKit's data folder after the executable.
  if (!start.argv.empty()) {
    GCharPtr name(g_path_get_basename(start.argv[0].c_str()));
    g_set_prgname(name.get());
  }
  if (!single_instance) return start;

  auto claim = SingleInstance::claim(context.config.identifier);
  if (claim.outcome == SingleInstance::Outcome::LaterLaunch) {
    // Every launch brings up the windowing layer before it hands over, so
    // one that cannot open the display fails here as a first one would.
    init_gtk();
    SingleInstance::send_later_launch(context.config.identifier, start.argv,
                                      current_directory_text());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  start.inbox = std::move(claim.inbox);
  return start;
}

ShellStart start_shell(const AppContext& context, bool single_instance) {
  ShellStart start = claim_instance(context, single_instance);
  init_gtk();
  return start;
}

}  // namespace zb

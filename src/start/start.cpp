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
// searches before the module's own libraries when the module is loaded.
constexpr char kGtkLibrary[] = "libgtk-3.so.0";
using GtkInitWithArgs = gboolean (*)(int* argc, char*** argv, const char* parameter_string,
                                     const GOptionEntry* entries, const char* translation_domain,
                                     GError** error);

void init_gtk() {
  constexpr char kFailed[] = "Failed to initialize gtk backend!: ";
  void* gtk = dlopen(kGtkLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (!gtk) fatal(kFailed + std::string(dlerror()));
  auto init = reinterpret_cast<GtkInitWithArgs>(dlsym(gtk, "gtk_init_with_args"));
  if (!init) fatal(kFailed + std::string(dlerror()));
  GErrorOut gtk_error;
  if (!init(nullptr, nullptr, nullptr, nullptr, nullptr, gtk_error.out())) {
    fatal(kFailed + (gtk_error ? gtk_error.message() : std::string("cannot open display")));
  }
}

}  // namespace

void share_gtk_globally() {
  // GTK is loaded already; this only changes who sees it. It stays loaded.
  if (!dlopen(kGtkLibrary, RTLD_LAZY | RTLD_GLOBAL | RTLD_NOLOAD))
    fatal("failed to share GTK with the program: " + std::string(dlerror()));
}

ShellStart start_shell(const AppContext& context, bool single_instance) {
  ShellStart start;
  start.argv = process_arguments();
  // Names the window class and WebKit's data folder after the executable.
  if (!start.argv.empty()) {
    GCharPtr name(g_path_get_basename(start.argv[0].c_str()));
    g_set_prgname(name.get());
  }
  init_gtk();
  if (!single_instance) return start;

  auto claim = SingleInstance::claim(context.config.identifier);
  if (claim.outcome == SingleInstance::Outcome::LaterLaunch) {
    SingleInstance::send_later_launch(context.config.identifier, start.argv,
                                      current_directory_text());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  start.inbox = std::move(claim.inbox);
  return start;
}

}  // namespace zb

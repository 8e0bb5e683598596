#include "start/start.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "base/glib_ptr.h"
#include "base/threads.h"
#include "start/single_instance.h"

namespace zb {

ShellStart start_shell(const AppContext& context, bool single_instance) {
  ShellStart start;
  start.argv = process_arguments();
  // Names the window class and WebKit's data folder after the executable.
  if (!start.argv.empty()) {
    GCharPtr name(g_path_get_basename(start.argv[0].c_str()));
    g_set_prgname(name.get());
  }
  GErrorOut gtk_error;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, gtk_error.out())) {
    fatal("Failed to initialize gtk backend!: " +
          (gtk_error ? gtk_error.message() : std::string("cannot open display")));
  }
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

/*
 * Exported entry of the app module: takes over the HTTP client file, the context and the start
 * data, sets up the shell's single-instance, deep-link and opener features, its shared state and
 * its setup and command handlers, then runs the shell until it exits.
 */
#include "app/app_module.h"

#include <memory>

#include "app/account/sign_out.h"
#include "app/builder/refresh_loop.h"
#include "app/later_launch.h"
#include "app/page_commands.h"
#include "app/setup.h"
#include "oauth/http_entry.h"
#include "shell/shell.h"

extern "C" __attribute__((visibility("default"))) int zunder_builder_main(
    zb::AppContext* context, zb::ShellStart* start, zb::SharedObjectFile* http_client) {
  using namespace zb;
  use_http_client_file(std::move(*http_client));
  Shell shell;
  shell.single_instance(on_second_instance).deep_link().opener();
  shell.manage(std::make_shared<RefreshLoop>());
  shell.manage(std::make_shared<SignOutCount>());
  shell.setup(setup_app).invoke_handler(dispatch_command);
  return shell.run(std::move(*context), std::move(*start));
}

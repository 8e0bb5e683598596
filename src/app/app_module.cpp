#include "app/app_module.h"

#include <memory>

#include "app/builder/refresh_loop.h"
#include "app/later_launch.h"
#include "app/page_commands.h"
#include "app/setup.h"
#include "shell/shell.h"

extern "C" __attribute__((visibility("default"))) int zunder_builder_main(zb::AppContext* context,
                                                                          zb::ShellStart* start) {
  using namespace zb;
  ShellBuilder builder;
  builder.single_instance(on_second_instance).deep_link().opener();
  builder.manage(std::make_shared<RefreshLoop>());
  builder.setup(setup_app).invoke_handler(dispatch_command);
  return builder.run(std::move(*context), std::move(*start));
}

#include "app/setup.h"

#include "app/account/auth_callback.h"
#include "app/app_menu.h"
#include "app/builder/builder_origin.h"
#include "app/builder/leave_builder.h"
#include "app/builder/open_builder.h"
#include "base/threads.h"
#include "shell/deep_link.h"

namespace zb {

Status setup_app(const AppHandle& app) {
  // The builder is the one remote page whose downloads the user is asked about.
  app.allow_downloads_from([](const Url& page) { return is_on_origin(page, builder_origin()); });

  app.deep_link().on_open_url(app, [app](const Event& e) { on_deep_link_new_url(app, e); });
  app.listen("deep-link-received", [app](const Event& e) { on_deep_link_received(app, e); });

  // Holds up the main thread until both desktop commands have finished.
  app.deep_link().register_with_desktop();

  app.listen("signed-in", [app](const Event& e) { on_signed_in(app, e); });
  app.listen("signed-out", [app](const Event& e) { on_signed_out(app, e); });

  spawn_detached([handle = app] { open_builder_thread(handle); });

  ZB_TRY(build_app_menu(app));
  app.on_menu_event(on_menu_event);
  return {};
}

}  // namespace zb

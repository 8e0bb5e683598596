/*
 * Assembles the application context from the constant configuration, package information and
 * permission tables, taking ownership of the given asset table as its asset provider.
 */
#include "context/build_app_context.h"

#include "context/command_grant.h"
#include "context/permission_catalogs.h"

namespace zb {

AppContext build_app_context(AssetTable assets) {
  AppConfig config = build_app_config();
  std::unique_ptr<AssetProvider> asset_provider = std::make_unique<AssetTable>(std::move(assets));
  PackageInfo package_info = build_package_info();

  CommandAccessTable access;
  access.catalogs = build_permission_catalogs();
  access.allowed_table = build_allowed_command_table();
  // Page commands are not checked; the catalogs and the allowed-command table are still filled in.
  access.check_page_commands = false;

  AppContext context;
  context.config = std::move(config);
  context.assets = std::move(asset_provider);
  context.default_window_icon = default_window_icon();
  context.tray_icon = std::nullopt;
  context.package_info = std::move(package_info);
  context.page_pattern = PagePattern::Plain;
  context.access = std::move(access);
  return context;
}

AppContext app_context_entry(AssetTable assets) { return build_app_context(std::move(assets)); }

}  // namespace zb

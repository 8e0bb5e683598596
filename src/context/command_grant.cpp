#include "context/command_grant.h"

#include <span>
#include <string_view>

#include "base/command_access.h"

namespace zb {
namespace {

struct FacilityGrant {
  std::string_view facility;
  // The keys of event, webview and window carry two identical grants; the
  // bridge hands both to the facility, which treats them as one.
  size_t grants_per_key;
  std::span<const std::string_view> commands;  // byte order
};

constexpr std::string_view kApp[] = {
    "bundle_type",          "identifier",      "name",
    "register_listener",    "remove_listener", "supports_multiple_windows",
    kToolkitVersionCommand, "version",
};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::string_view kPath[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory",
};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title",
};

constexpr FacilityGrant kGrants[] = {
    {"app", 1, kApp},   {"event", 2, kEvent},     {"image", 1, kImage},
    {"menu", 1, kMenu}, {"path", 1, kPath},       {"resources", 1, kResources},
    {"tray", 1, kTray}, {"webview", 2, kWebview}, {"window", 2, kWindow},
};

CommandGrant main_window_grant() {
  CommandGrant grant;
  grant.origin = CommandGrant::Origin::Local;
  grant.windows.emplace_back("main");
  return grant;
}

}  // namespace

std::map<std::string, std::vector<CommandGrant>> build_allowed_command_table() {
  std::map<std::string, std::vector<CommandGrant>> table;
  for (const auto& facility : kGrants) {
    for (std::string_view command : facility.commands) {
      std::string key(kFacilityCommandPrefix);
      key += facility.facility;
      key += '|';
      key += command;
      std::vector<CommandGrant> grants;
      // Each grant compiles its own pattern rather than sharing one.
      for (size_t i = 0; i < facility.grants_per_key; ++i) grants.push_back(main_window_grant());
      table.insert_or_assign(std::move(key), std::move(grants));
    }
  }
  return table;
}

}  // namespace zb

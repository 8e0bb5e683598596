#pragma once

// The data the shell is given at start-up: configuration, embedded assets,
// window icon, package information and the command bridge's access data.
// Pure data: nothing here knows GTK.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/glob_pattern.h"
#include "base/url.h"

namespace zb {

struct WindowSettings {
  std::string label;
  std::string url;  // a path inside the embedded-asset origin
  std::string title;
  double width = 800;
  double height = 600;

  bool create = true;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;

  bool center = false;
  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;
};

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
};

// Packaging values: read by the packaging tools, never by the running program.
struct PackagingSettings {
  std::string linux_package_release;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  uint32_t dmg_window_width = 0;
  uint32_t dmg_window_height = 0;
  ScreenPoint dmg_app_position;
  ScreenPoint dmg_applications_folder_position;
  uint32_t android_min_sdk_version = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string csp;
  bool enable_gtk_app_id = false;
  std::optional<Url> dev_url;
  std::string frontend_dist;
  // The first one's pixels are the default window icon.
  std::vector<std::string> icon_files;
  PackagingSettings packaging;
  // Facility name to that facility's configuration.
  std::unordered_map<std::string, nlohmann::json> plugins;
};

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, dot-separated; empty for none
  std::string build;  // build metadata, dot-separated; empty for none
};

struct PackageInfo {
  std::string name;
  SemVer version;
  // Present and empty: there are no authors to name.
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Straight RGBA, 8 bits a channel, rows top to bottom; the pixels live in the
// program's read-only data.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

enum class CspKind { Script, Style };

struct CspHash {
  CspKind kind;
  std::string_view source;  // 'sha256-...'
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  // The plain bytes of an asset, freshly decompressed; none when absent.
  virtual std::optional<std::vector<uint8_t>> get(std::string_view key) const = 0;
  // Every (key, stored bytes) pair in stored order; the bytes are compressed.
  virtual std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iterate() const = 0;
  // Global script hashes, then the page's own.
  virtual std::vector<CspHash> csp_hashes(std::string_view html_key) const = 0;
};

// An absent optional and a present-but-empty list mean different things to the
// shell, so both kinds are kept.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  int64_t version = 0;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // A permission of the same catalogue, or "<catalogue key>:default"; stored order.
  std::vector<std::string> members;
};

struct PermissionCatalog {
  std::optional<PermissionSet> default_set;
  std::optional<nlohmann::json> extra_json;
  // std::less<std::string> compares like unsigned bytes: the byte order we need.
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

// One permission to call one command, from one kind of page, in some windows
// or webviews.
struct CommandGrant {
  // Local: the pages served from the embedded assets; remote: every other page.
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::optional<GlobPattern> remote_url;  // only for Origin::Remote
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<uint64_t> scope_id;
};

struct CommandAccessTable {
  std::map<std::string, PermissionCatalog> catalogs;
  // "plugin:<facility>|<command>" (or a page command's name) to its grants.
  std::map<std::string, std::vector<CommandGrant>> allowed_table;
  std::map<std::string, std::vector<CommandGrant>> denied_table;
  std::map<uint64_t, nlohmann::json> command_scopes;
  std::map<std::string, nlohmann::json> global_scopes;
  // Whether commands that are not facility commands are checked for local pages too.
  bool check_page_commands = false;
};

// Plain: pages talk to the command bridge directly, with no isolation frame.
enum class PagePattern { Plain };

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  Icon default_window_icon;
  std::optional<Icon> tray_icon;
  PackageInfo package_info;
  PagePattern page_pattern = PagePattern::Plain;
  CommandAccessTable access;
  std::vector<std::string> facility_page_scripts;
};

}  // namespace zb

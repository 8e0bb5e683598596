/*
 * Checks the application context against fixed expected values and against the configuration and
 * grant files in the source tree. One context per suite is built in SetUpTestSuite from an empty
 * AssetTable, and every fixture test reads it through the static accessors. The grant test derives
 * the allowed command table a second way, by walking the catalogues with resolve, and then
 * compares the key sets and the shape of each grant. The semantic-version parser is tested on its
 * own, with a table of accepted texts and their parts and a table of rejected texts with their
 * exact messages.
 */
#include "context/build_app_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/build_config.h"
#include "base/command_access.h"
#include "base/url.h"
#include "oauth/callback_address.h"
#include "oauth/secret_attributes.h"

namespace zb {
namespace {

// Paths are relative to the source tree. A file that does not open fails the test with its name,
// and parsing the empty stream then throws, which gtest reports as a failure of the calling test.
nlohmann::json read_json(const std::string& relative) {
  std::ifstream in(std::string(ZB_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  return nlohmann::json::parse(in);
}

class AppContextTest : public ::testing::Test {
 protected:
  // Built once and shared read-only by every test of the suite; TearDownTestSuite frees it and
  // resets the pointer.
  static void SetUpTestSuite() { context_ = new AppContext(app_context_entry(AssetTable{})); }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }
  static const AppContext& context() { return *context_; }
  static const AppConfig& config() { return context_->config; }

 private:
  static AppContext* context_;
};
AppContext* AppContextTest::context_ = nullptr;

TEST_F(AppContextTest, HasExactlyTheMainWindowWithItsAttributes) {
  ASSERT_EQ(config().windows.size(), 1u);
  const WindowSettings& w = config().windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zunder Builder");
  EXPECT_EQ(w.width, 1280.0);
  EXPECT_EQ(w.height, 800.0);

  // Member pointers let one loop check each boolean field against its expected value, labelled
  // with the configuration key so that a failure names it.
  struct Flag {
    const char* name;
    bool WindowSettings::*member;
    bool expected;
  } flags[] = {
      {"create", &WindowSettings::create, true},
      {"dragDropEnabled", &WindowSettings::drag_drop_enabled, true},
      {"resizable", &WindowSettings::resizable, true},
      {"maximizable", &WindowSettings::maximizable, true},
      {"minimizable", &WindowSettings::minimizable, true},
      {"closable", &WindowSettings::closable, true},
      {"focus", &WindowSettings::focus, true},
      {"focusable", &WindowSettings::focusable, true},
      {"visible", &WindowSettings::visible, true},
      {"decorations", &WindowSettings::decorations, true},
      {"shadow", &WindowSettings::shadow, true},
      {"allowLinkPreview", &WindowSettings::allow_link_preview, true},
      {"generalAutofillEnabled", &WindowSettings::general_autofill_enabled, true},
      {"center", &WindowSettings::center, false},
      {"fullscreen", &WindowSettings::fullscreen, false},
      {"transparent", &WindowSettings::transparent, false},
      {"maximized", &WindowSettings::maximized, false},
      {"alwaysOnBottom", &WindowSettings::always_on_bottom, false},
      {"alwaysOnTop", &WindowSettings::always_on_top, false},
      {"visibleOnAllWorkspaces", &WindowSettings::visible_on_all_workspaces, false},
      {"contentProtected", &WindowSettings::content_protected, false},
      {"skipTaskbar", &WindowSettings::skip_taskbar, false},
      {"hiddenTitle", &WindowSettings::hidden_title, false},
      {"acceptFirstMouse", &WindowSettings::accept_first_mouse, false},
      {"incognito", &WindowSettings::incognito, false},
      {"zoomHotkeysEnabled", &WindowSettings::zoom_hotkeys_enabled, false},
      {"browserExtensionsEnabled", &WindowSettings::browser_extensions_enabled, false},
      {"useHttpsScheme", &WindowSettings::use_https_scheme, false},
      {"javascriptDisabled", &WindowSettings::javascript_disabled, false},
      {"disableInputAccessoryView", &WindowSettings::disable_input_accessory_view, false},
  };
  for (const auto& flag : flags) EXPECT_EQ(w.*flag.member, flag.expected) << flag.name;
}

// The identity service knows the redirect URI and the desktop's password
// manager the entry's service; both are the identifier and must stay as they were.
TEST_F(AppContextTest, TheLowerLayersTakeTheConfigurationsIdentifier) {
  // The build's identifier must equal the configuration's, and the redirect URI and the
  // stored-secret service are pinned as literals, so a changed identifier fails here.
  EXPECT_EQ(std::string(build::kIdentifier), config().identifier);
  EXPECT_EQ(kRedirectUri, "app.corvane.builder://auth/callback");
  EXPECT_EQ(std::string(secret_attributes::kEntryService), "app.corvane.builder");
}

TEST_F(AppContextTest, NamesAndPolicyAreTheBuiltInTexts) {
  EXPECT_EQ(config().product_name, "Zunder Builder");
  EXPECT_EQ(config().identifier, "app.corvane.builder");
  EXPECT_EQ(config().csp, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  // 52 is the byte length of the literal above.
  EXPECT_EQ(config().csp.size(), 52u);
  // The shell adds script-src with the page's hash when it serves it.
  EXPECT_EQ(config().csp.find("script-src"), std::string::npos);
  EXPECT_FALSE(config().enable_gtk_app_id);
  EXPECT_EQ(config().frontend_dist, "../dist");

  // dev_url is optional; the ASSERT ends the test before the dereferences below if it is absent.
  ASSERT_TRUE(config().dev_url.has_value());
  EXPECT_EQ(config().dev_url->scheme(), "http");
  EXPECT_EQ(config().dev_url->host(), "localhost");
  EXPECT_EQ(config().dev_url->port(), 1431);
  EXPECT_EQ(config().dev_url->path(), "/");

  EXPECT_EQ(config().icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/512x512.png", "icons/icon.ico"}));
}

TEST_F(AppContextTest, PluginsHoldOnlyTheDeepLinkSchemeOfTheIdentifier) {
  // Exactly one plugin entry, and its single scheme must be the identifier itself, so the
  // deep-link scheme follows the identifier.
  ASSERT_EQ(config().plugins.size(), 1u);
  const auto entry = config().plugins.find("deep-link");
  ASSERT_NE(entry, config().plugins.end());
  EXPECT_EQ(entry->second,
            nlohmann::json::parse(R"({"desktop":{"schemes":["app.corvane.builder"]}})"));
  EXPECT_EQ(entry->second["desktop"]["schemes"][0], config().identifier);
}

TEST_F(AppContextTest, PackageInfoAgreesWithTheConfiguration) {
  const PackageInfo& info = context().package_info;
  EXPECT_EQ(info.name, config().product_name);

  // The version is pinned both as a literal and against the build constant, and its parsed parts
  // must be 0, 3 and 0 with empty pre-release and build texts.
  EXPECT_EQ(config().version, "0.3.0");
  EXPECT_EQ(config().version, build::kVersion);
  EXPECT_EQ(info.version.major, 0u);
  EXPECT_EQ(info.version.minor, 3u);
  EXPECT_EQ(info.version.patch, 0u);
  EXPECT_EQ(info.version.pre, "");
  EXPECT_EQ(info.version.build, "");

  // Present but empty: a null view would read as no authors field at all.
  EXPECT_NE(info.authors.data(), nullptr);
  EXPECT_TRUE(info.authors.empty());

  // The description embeds the host of the builder origin, so the expected text is rebuilt from
  // build::kBuilderOrigin rather than written out.
  auto builder = parse_url(build::kBuilderOrigin);
  ASSERT_TRUE(builder.ok());
  EXPECT_EQ(info.description, "Thin desktop shell for the hosted ZunderSDK builder at " +
                                  *builder.value().host() + ".");
  EXPECT_EQ(info.package_name, "zunderbuilder");
}

TEST_F(AppContextTest, CarriesTheAssetsAndNothingExtra) {
  // Checks that the asset provider's dynamic type is AssetTable, the type the suite built the
  // context from.
  EXPECT_NE(dynamic_cast<const AssetTable*>(context().assets.get()), nullptr);
  // The icon's pixels are referenced where they were built, not copied.
  const Icon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
  EXPECT_FALSE(context().tray_icon.has_value());
  EXPECT_TRUE(context().facility_page_scripts.empty());
  EXPECT_EQ(context().page_pattern, PagePattern::Plain);

  const CommandAccessTable& access = context().access;
  // These counts pin the generated access table: 12 catalogues, 92 allowed command keys, and no
  // denials, scopes or page-command checks.
  EXPECT_EQ(access.catalogs.size(), 12u);
  EXPECT_EQ(access.allowed_table.size(), 92u);
  EXPECT_TRUE(access.denied_table.empty());
  EXPECT_TRUE(access.command_scopes.empty());
  EXPECT_TRUE(access.global_scopes.empty());
  EXPECT_FALSE(access.check_page_commands);
}

// The generator's mapping of the file onto AppConfig, member by member.
TEST_F(AppContextTest, IsGeneratedFromTheBuildTimeConfigurationFile) {
  // Each check reads one key from the JSON file and compares it with the generated member, so
  // editing the file without regenerating fails here.
  const auto file = read_json("context/zunder.conf.json");
  EXPECT_EQ(file["productName"], config().product_name);
  // One version for the whole build: project() in CMakeLists.txt.
  EXPECT_FALSE(file.contains("version"));
  EXPECT_EQ(config().version, build::kVersion);
  EXPECT_EQ(file["identifier"], config().identifier);
  // Compared as text, so str() must give back the file's spelling of the address.
  EXPECT_EQ(file["build"]["devUrl"], config().dev_url->str());
  EXPECT_EQ(file["build"]["frontendDist"], config().frontend_dist);
  EXPECT_EQ(file["app"]["enableGtkAppId"], config().enable_gtk_app_id);
  EXPECT_EQ(file["app"]["security"]["csp"], config().csp);

  const auto& windows = file["app"]["windows"];
  ASSERT_EQ(windows.size(), config().windows.size());
  const auto& w = config().windows.front();
  EXPECT_EQ(windows[0]["label"], w.label);
  EXPECT_EQ(windows[0]["url"], w.url);
  EXPECT_EQ(windows[0]["title"], w.title);
  EXPECT_EQ(windows[0]["width"].get<double>(), w.width);
  EXPECT_EQ(windows[0]["height"].get<double>(), w.height);

  const auto& bundle = file["bundle"];
  EXPECT_EQ(bundle["icon"].get<std::vector<std::string>>(), config().icon_files);
  const PackagingSettings& p = config().packaging;
  EXPECT_EQ(bundle["linux"]["release"], p.linux_package_release);
  EXPECT_EQ(bundle["macOS"]["minimumSystemVersion"], p.macos_minimum_system_version);
  EXPECT_EQ(bundle["iOS"]["minimumSystemVersion"], p.ios_minimum_system_version);
  EXPECT_EQ(bundle["android"]["minSdkVersion"], p.android_min_sdk_version);
  const auto& dmg = bundle["macOS"]["dmg"];
  EXPECT_EQ(dmg["windowSize"]["width"], p.dmg_window_width);
  EXPECT_EQ(dmg["windowSize"]["height"], p.dmg_window_height);
  EXPECT_EQ(dmg["appPosition"]["x"], p.dmg_app_position.x);
  EXPECT_EQ(dmg["appPosition"]["y"], p.dmg_app_position.y);
  EXPECT_EQ(dmg["applicationFolderPosition"]["x"], p.dmg_applications_folder_position.x);
  EXPECT_EQ(dmg["applicationFolderPosition"]["y"], p.dmg_applications_folder_position.y);

  // The plugins are copied into a JSON object so that the whole section is compared in one
  // equality, which catches extra or missing entries on either side.
  nlohmann::json plugins = nlohmann::json::object();
  for (const auto& [name, value] : config().plugins) plugins[name] = value;
  EXPECT_EQ(file["plugins"], plugins);
}

// Resolves a capability's permission references over the catalogues the way
// the grant is meant: "<catalogue>:default" and "<catalogue>:<set>" expand,
// a bare member refers to its own catalogue, a permission yields its commands.
void resolve(const std::map<std::string, PermissionCatalog>& catalogs,
             const std::string& catalog_key, const std::string& name, std::set<std::string>& keys) {
  const auto catalog = catalogs.find(catalog_key);
  ASSERT_NE(catalog, catalogs.end()) << catalog_key;
  const PermissionSet* set = nullptr;
  // "default" names the catalogue's default set, which must exist. Any other name is tried first
  // as a named set and then as a single permission.
  if (name == "default") {
    ASSERT_TRUE(catalog->second.default_set.has_value()) << catalog_key;
    set = &*catalog->second.default_set;
  } else if (auto s = catalog->second.sets.find(name); s != catalog->second.sets.end()) {
    set = &s->second;
  }
  if (set) {
    // A member containing a colon is split at its last colon into catalogue and entry:
    // "core:event:default" gives entry default in catalogue core:event. A bare member recurses
    // within the same catalogue.
    for (const std::string& member : set->members) {
      const auto colon = member.rfind(':');
      if (colon == std::string::npos) {
        resolve(catalogs, catalog_key, member, keys);
      } else {
        resolve(catalogs, member.substr(0, colon), member.substr(colon + 1), keys);
      }
    }
    // A set contributes only through its members; its name is not also looked up as a permission.
    return;
  }
  const auto permission = catalog->second.permissions.find(name);
  // An unknown permission fails the test with its full reference.
  ASSERT_NE(permission, catalog->second.permissions.end()) << catalog_key << ":" << name;
  // A leading "core:" is dropped from the catalogue name: a permission in core:window that allows
  // title gives the key plugin:window|title.
  std::string facility = catalog_key.starts_with("core:") ? catalog_key.substr(5) : catalog_key;
  for (const std::string& command : permission->second.allowed_commands) {
    keys.insert("plugin:" + facility + "|" + command);
  }
}

TEST_F(AppContextTest, GrantFileResolvesToExactlyTheAllowedCommandTable) {
  const auto grant = read_json("context/capabilities/default.json");
  EXPECT_EQ(grant["identifier"], "default");
  const auto windows = grant["windows"].get<std::vector<std::string>>();
  std::set<std::string> resolved;
  // Each top-level reference is split at its last colon, the same way as set members, and a
  // reference without a colon fails the test.
  for (const auto& reference : grant["permissions"]) {
    const std::string text = reference.get<std::string>();
    const auto colon = text.rfind(':');
    ASSERT_NE(colon, std::string::npos) << text;
    resolve(context().access.catalogs, text.substr(0, colon), text.substr(colon + 1), resolved);
  }

  const auto& table = context().access.allowed_table;
  std::set<std::string> keys;
  for (const auto& [key, grants] : table) keys.insert(key);
  // The key sets must match in both directions: every resolved command is in the table, and the
  // table holds nothing else.
  EXPECT_EQ(keys, resolved);
  EXPECT_EQ(keys.size(), 92u);

  size_t total = 0;
  for (const auto& [key, grants] : table) {
    // Event, webview and window keys carry two grants each and all other keys one. With 92 keys, a
    // total of 128 means 36 keys carry two grants.
    const bool twice = key.starts_with("plugin:event|") || key.starts_with("plugin:webview|") ||
                       key.starts_with("plugin:window|");
    EXPECT_EQ(grants.size(), twice ? 2u : 1u) << key;
    total += grants.size();
    for (const CommandGrant& g : grants) {
      // Each grant must be local, limited to the grant file's window patterns in the same order,
      // and have no remote URL, webview restriction or scope.
      EXPECT_EQ(g.origin, CommandGrant::Origin::Local) << key;
      EXPECT_FALSE(g.remote_url.has_value()) << key;
      std::vector<std::string> patterns;
      for (const auto& p : g.windows) patterns.push_back(p.text());
      EXPECT_EQ(patterns, windows) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_FALSE(g.scope_id.has_value()) << key;
    }
  }
  EXPECT_EQ(total, 128u);
}

TEST_F(AppContextTest, AllowedKeysFollowByteOrderWithTheToolkitVersionQueryInPlace) {
  std::vector<std::string> app;
  for (const auto& [key, grants] : context().access.allowed_table) {
    // 11 is the length of "plugin:app|", so the command name is what remains.
    if (key.starts_with("plugin:app|")) app.push_back(key.substr(11));
  }
  // The expected list is in byte order, which iterating the table must produce; toolkit_version
  // sits between supports_multiple_windows and version.
  EXPECT_EQ(app, (std::vector<std::string>{"bundle_type", "identifier", "name", "register_listener",
                                           "remove_listener", "supports_multiple_windows",
                                           "toolkit_version", "version"}));
  EXPECT_EQ(kToolkitVersionCommand, "toolkit_version");
  // The window facility allows the title query but not set_title.
  EXPECT_TRUE(context().access.allowed_table.contains("plugin:window|title"));
  EXPECT_FALSE(context().access.allowed_table.contains("plugin:window|set_title"));
}

// The last case is the largest unsigned 64-bit value, which must parse without overflow;
// pre-release and build parts are split at the first '-' and '+'.
TEST(SemVer, ParsesTheThreeNumbersAndOptionalParts) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  } cases[] = {
      {"0.3.0", 0, 3, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-x-y.0", 1, 0, 0, "x-y.0", ""},
      {"1.0.0+build.007", 1, 0, 0, "", "build.007"},
      {"1.2.3-rc.1+sha.5114f85", 1, 2, 3, "rc.1", "sha.5114f85"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v.value().major, c.major) << c.text;
    EXPECT_EQ(v.value().minor, c.minor) << c.text;
    EXPECT_EQ(v.value().patch, c.patch) << c.text;
    EXPECT_EQ(v.value().pre, c.pre) << c.text;
    EXPECT_EQ(v.value().build, c.build) << c.text;
  }
}

// Each rejected text must give exactly the listed message. One more than the 64-bit maximum is too
// large, and leading zeros are refused in numeric parts, including a pre-release identifier such
// as 01.
TEST(SemVer, RejectsMalformedTextsWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty major version number"},
      {"0.3", "unexpected end of input while parsing patch version number"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"0.03.0", "invalid leading zero in minor version number"},
      {"0.3.0.", "unexpected character in patch version number"},
      {" 0.3.0", "unexpected character in major version number"},
      {"v0.3.0", "unexpected character in major version number"},
      {"18446744073709551616.0.0", "major version number is too large"},
      {"1.0.0-", "empty identifier segment in pre-release"},
      {"1.0.0-a..b", "empty identifier segment in pre-release"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a_b", "unexpected character in pre-release"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0+a+b", "unexpected character in build metadata"},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    // The ASSERT ends the loop at the first text that is wrongly accepted, before error() is read
    // on a success.
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zb

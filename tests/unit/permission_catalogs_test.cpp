/*
 * Checks the map returned by `build_permission_catalogs`: which keys it holds, in what order, and
 * how many permissions, distinct commands and default-set members each catalogue has. It also
 * checks the naming, pairing and ordering rules the entries follow. The map is built once per
 * suite in `SetUpTestSuite` and read through `catalogs()` and `catalog()`, so every test sees the
 * same data. `commands_of` merges the allow and deny command lists of one catalogue, and the count
 * checks depend on it.
 */
#include "context/permission_catalogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zb {
namespace {

class PermissionCatalogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The map is built on the heap once for the whole suite and freed in `TearDownTestSuite`.
    // Until `SetUpTestSuite` has run, `catalogs_` is null.
    catalogs_ = new std::map<std::string, PermissionCatalog>(build_permission_catalogs());
  }
  static void TearDownTestSuite() {
    delete catalogs_;
    catalogs_ = nullptr;
  }
  static const std::map<std::string, PermissionCatalog>& catalogs() { return *catalogs_; }
  // `at` throws `std::out_of_range` for an unknown key, which gtest reports as an error in that
  // test instead of returning a dangling reference.
  static const PermissionCatalog& catalog(const std::string& key) { return catalogs_->at(key); }

 private:
  static std::map<std::string, PermissionCatalog>* catalogs_;
};
std::map<std::string, PermissionCatalog>* PermissionCatalogsTest::catalogs_ = nullptr;

// The set drops duplicates, so a command named by both its allow and its deny permission counts
// once. For example, core:app has 30 permissions but 15 commands.
std::set<std::string> commands_of(const PermissionCatalog& catalog) {
  std::set<std::string> commands;
  for (const auto& [id, permission] : catalog.permissions) {
    commands.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
    commands.insert(permission.denied_commands.begin(), permission.denied_commands.end());
  }
  return commands;
}

TEST_F(PermissionCatalogsTest, TwelveCataloguesInByteOrderWithTheirCounts) {
  struct Row {
    const char* key;
    size_t permissions, commands, members;
  } rows[] = {
      {"core", 0, 0, 9},           {"core:app", 30, 15, 8},
      {"core:event", 8, 4, 4},     {"core:image", 10, 5, 5},
      {"core:menu", 44, 22, 22},   {"core:path", 16, 8, 8},
      {"core:resources", 2, 1, 1}, {"core:tray", 24, 12, 12},
      {"core:webview", 36, 18, 4}, {"core:window", 156, 78, 28},
      {"deep-link", 8, 4, 1},      {"opener", 7, 3, 3},
  };
  // `std::map` walks keys in byte order, so the rows must be listed in that order for `rows[i++]`
  // to line up. "core" sorts before "core:app" because it is a prefix of it. Asserting the size
  // first keeps the index in range.
  ASSERT_EQ(catalogs().size(), std::size(rows));
  size_t i = 0, permissions = 0, commands = 0, members = 0;
  for (const auto& [key, catalog] : catalogs()) {
    const Row& row = rows[i++];
    EXPECT_EQ(key, row.key);
    EXPECT_EQ(catalog.permissions.size(), row.permissions) << key;
    EXPECT_EQ(commands_of(catalog).size(), row.commands) << key;
    // This is an assertion, so the `default_set` dereferences below are never reached when the set
    // is absent.
    ASSERT_TRUE(catalog.default_set.has_value()) << key;
    EXPECT_EQ(catalog.default_set->members.size(), row.members) << key;
    EXPECT_FALSE(catalog.extra_json.has_value()) << key;
    EXPECT_TRUE(catalog.sets.empty()) << key;
    permissions += catalog.permissions.size();
    commands += commands_of(catalog).size();
    members += catalog.default_set->members.size();
  }
  // These totals are the column sums of the rows above. For permissions:
  // 0+30+8+10+44+16+2+24+36+156+8+7 is 341.
  EXPECT_EQ(permissions, 341u);
  EXPECT_EQ(commands, 170u);
  EXPECT_EQ(members, 105u);
}

TEST_F(PermissionCatalogsTest, LookupIsByExactKeyOnly) {
  // `contains` does no normalising. Keys that differ by case, by a trailing colon or space, or by
  // a missing "core:" prefix all miss.
  for (const char* key : {"current_jwt", "sign_in_start", "Core", "core:", "app", "plugin:app",
                          "core:app ", "single-instance"}) {
    EXPECT_FALSE(catalogs().contains(key)) << key;
  }
  // Identifiers use hyphens and lowercase, so the underscore spelling of the command and a
  // capitalised spelling both miss.
  EXPECT_FALSE(catalog("core:window").permissions.contains("allow-set_title"));
  EXPECT_FALSE(catalog("core:window").permissions.contains("Allow-set-title"));
  EXPECT_TRUE(catalog("core:window").permissions.contains("allow-set-title"));
}

TEST_F(PermissionCatalogsTest, CoreDefaultSetNamesTheNineCoreDefaultSetsInStoredOrder) {
  const PermissionCatalog& core = catalog("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->members,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  for (const auto& member : core.default_set->members) {
    ASSERT_TRUE(member.ends_with(":default")) << member;
    // 8 is the length of ":default", so "core:path:default" gives "core:path", which must itself
    // be a catalogue key.
    const std::string key = member.substr(0, member.size() - 8);
    EXPECT_TRUE(key.starts_with("core:") && catalogs().contains(key)) << member;
  }
}

TEST_F(PermissionCatalogsTest, EveryCommandHasOneAllowAndOneDenyPermission) {
  // Commands hold only lowercase letters and underscores, so the hyphen-to-underscore round trip
  // below is unambiguous.
  const auto is_command_char = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  for (const auto& [key, catalog] : catalogs()) {
    for (const auto& [id, p] : catalog.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_EQ(p.version, 0);
      EXPECT_FALSE(p.description.has_value()) << id;
      EXPECT_FALSE(p.scope_deny.has_value()) << id;
      EXPECT_FALSE(p.platforms.has_value()) << id;
      // allow-default-urls is the one permission with no command and with a scope. It is checked
      // in its own test, so it skips the command rules here.
      if (id == "allow-default-urls") continue;
      EXPECT_FALSE(p.scope_allow.has_value()) << id;

      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << key << " " << id;
      // `own` is the list matching the prefix. An allow- permission must name exactly one allowed
      // command and no denied ones, and a deny- permission the reverse.
      const auto& own = allow ? p.allowed_commands : p.denied_commands;
      const auto& other = allow ? p.denied_commands : p.allowed_commands;
      ASSERT_EQ(own.size(), 1u) << id;
      EXPECT_TRUE(other.empty()) << id;
      const std::string& command = own.front();
      EXPECT_TRUE(std::all_of(command.begin(), command.end(), is_command_char)) << command;
      EXPECT_EQ(id, permission_identifier(allow ? "allow-" : "deny-", command));
      // The command follows back from the identifier.
      std::string back = id.substr(allow ? 6 : 5);
      std::replace(back.begin(), back.end(), '-', '_');
      EXPECT_EQ(back, command);
      // Every command's permission must have its opposite twin in the same catalogue, which is why
      // each catalogue's permission count is twice its command count.
      EXPECT_TRUE(
          catalog.permissions.contains(permission_identifier(allow ? "deny-" : "allow-", command)))
          << id;
    }
  }
  EXPECT_EQ(permission_identifier("allow-", "remove_at"), "allow-remove-at");
  EXPECT_EQ(permission_identifier("deny-", "set_as_windows_menu_for_nsapp"),
            "deny-set-as-windows-menu-for-nsapp");
}

TEST_F(PermissionCatalogsTest, AllowSortsBeforeDenyAndIdentifiersInByteOrder) {
  for (const auto& [key, catalog] : catalogs()) {
    bool seen_deny = false;
    const std::string* previous = nullptr;
    for (const auto& [id, p] : catalog.permissions) {
      // Once a deny- identifier has appeared in map order, no allow- identifier may follow.
      if (id.starts_with("deny-")) seen_deny = true;
      EXPECT_FALSE(seen_deny && id.starts_with("allow-")) << key << " " << id;
      if (previous) {
        // Comparing as unsigned bytes demands each key be strictly greater than the one before, so
        // the check also rules out duplicates.
        EXPECT_TRUE(
            std::lexicographical_compare(previous->begin(), previous->end(), id.begin(), id.end(),
                                         [](char a, char b) { return uint8_t(a) < uint8_t(b); }))
            << *previous << " " << id;
      }
      previous = &id;
    }
  }
  // Collects core:app's allow- identifiers in map order. `at` gives an identifier's position, or
  // the vector's size when it is absent.
  std::vector<std::string> app;
  for (const auto& [id, p] : catalog("core:app").permissions) {
    if (id.starts_with("allow-")) app.push_back(id);
  }
  const auto at = [&](const char* id) {
    return std::find(app.begin(), app.end(), id) - app.begin();
  };
  // In byte order 's' < 't' < 'v', so no other allow- identifier may fall between
  // supports-multiple-windows, toolkit-version and version.
  EXPECT_EQ(at("allow-toolkit-version"), at("allow-supports-multiple-windows") + 1);
  EXPECT_EQ(at("allow-version"), at("allow-toolkit-version") + 1);
}

TEST_F(PermissionCatalogsTest, DefaultUrlsHasEmptyCommandListsAndFourScopesInOrder) {
  const Permission& p = catalog("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(p.allowed_commands.empty());
  EXPECT_TRUE(p.denied_commands.empty());
  ASSERT_TRUE(p.scope_allow.has_value());
  // Comparing JSON values ignores formatting, but the array's order still counts, so the four URL
  // patterns must appear in this order.
  EXPECT_EQ(nlohmann::json(*p.scope_allow),
            nlohmann::json::parse(
                R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(p.scope_deny.has_value());
  EXPECT_EQ(p.version, 0);
  // Only this one permission carries a scope in any catalogue.
  size_t scoped = 0;
  for (const auto& [key, catalog] : catalogs()) {
    for (const auto& [id, permission] : catalog.permissions)
      scoped += permission.scope_allow ? 1 : 0;
  }
  EXPECT_EQ(scoped, 1u);
}

TEST_F(PermissionCatalogsTest, DefaultSetsNameOwnAllowPermissionsInStoredOrder) {
  for (const auto& [key, catalog] : catalogs()) {
    const PermissionSet& set = *catalog.default_set;
    EXPECT_EQ(set.identifier, "default") << key;
    EXPECT_EQ(set.description, "") << key;
    // core's default set names other catalogues' default sets, not its own permissions, so the
    // member checks below do not apply to it.
    if (key == "core") continue;
    std::set<std::string> commands;
    for (const auto& member : set.members) {
      EXPECT_TRUE(member.starts_with("allow-")) << key << " " << member;
      const auto permission = catalog.permissions.find(member);
      ASSERT_NE(permission, catalog.permissions.end()) << key << " " << member;
      for (const auto& c : permission->second.allowed_commands) {
        // `insert` returns false when an earlier member already granted this command, which flags
        // two members that cover the same command.
        EXPECT_TRUE(commands.insert(c).second) << key << " names " << c << " twice";
      }
    }
  }

  // Default sets keep their stored order, not byte order. For example, core:app's set begins with
  // allow-version before allow-name.
  struct Prefix {
    const char* key;
    std::vector<std::string> first;
  } prefixes[] = {
      {"core:app", {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:path", {"allow-resolve-directory", "allow-resolve"}},
      {"core:window", {"allow-get-all-windows", "allow-scale-factor"}},
      {"deep-link", {"allow-get-current"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
  };
  for (const auto& p : prefixes) {
    const auto& members = catalog(p.key).default_set->members;
    // The assertion keeps `begin() + p.first.size()` below from running past the end of the
    // members.
    ASSERT_GE(members.size(), p.first.size()) << p.key;
    EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + p.first.size()), p.first)
        << p.key;
  }
  EXPECT_EQ(catalog("core:window").default_set->members.back(), "allow-internal-toggle-maximize");
}

// Each row pairs a read-only permission found in the default set with a state-changing one left
// out of it. The left-out one must still exist in the catalogue, so the test tells omission apart
// from a permission that was never built.
TEST_F(PermissionCatalogsTest, WebviewAndWindowDefaultSetsLeaveTheirChangingCommandsOut) {
  struct Row {
    const char* key;
    const char* in_default;
    const char* not_in_default;
  } rows[] = {
      {"core:webview", "allow-internal-toggle-devtools", "allow-create-webview-window"},
      {"core:webview", "allow-webview-size", "allow-set-webview-size"},
      {"core:window", "allow-internal-toggle-maximize", "allow-toggle-maximize"},
      {"core:window", "allow-title", "allow-set-title"},
      {"core:window", "allow-is-enabled", "allow-set-enabled"},
  };
  for (const auto& row : rows) {
    const PermissionCatalog& c = catalog(row.key);
    const auto& members = c.default_set->members;
    EXPECT_NE(std::find(members.begin(), members.end(), row.in_default), members.end())
        << row.in_default;
    EXPECT_EQ(std::find(members.begin(), members.end(), row.not_in_default), members.end())
        << row.not_in_default;
    EXPECT_TRUE(c.permissions.contains(row.not_in_default)) << row.not_in_default;
  }
}

}  // namespace
}  // namespace zb

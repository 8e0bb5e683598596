/*
 * Exercises check_command_access, which routes each request from a page to a facility command, a
 * page command, the channel-data exemption or a refusal. It decides by command name, the page's
 * origin, its window and webview labels and its URL. Most tests share one CommandAccessTable built
 * from the generated catalogues; others build small tables by hand to reach remote grants, webview
 * patterns and denials. Granted facility commands return pointers into the table, so a table must
 * outlive every decision taken from it.
 */
#include "base/command_access.h"

#include <gtest/gtest.h>

#include <set>

#include "base/glob_pattern.h"
#include "context/command_grant.h"
#include "context/permission_catalogs.h"

namespace zb {
namespace {

using Route = CommandDecision::Route;
using Origin = CommandRequest::Origin;

// request() picks one of these by origin, so the page URL always agrees with the origin claimed.
constexpr std::string_view kStartPage = "zunder://localhost/index.html";
constexpr std::string_view kBuilderPage = "https://builder.corvane.app/#token=a.b.c";

// Builds the table the program ships with from the generated catalogues and allowed-command table;
// check_page_commands is left as constructed.
CommandAccessTable real_table() {
  CommandAccessTable table;
  table.catalogs = build_permission_catalogs();
  table.allowed_table = build_allowed_command_table();
  return table;
}

// Window and webview labels are set equal because the shared table's grants name windows only.
CommandRequest request(std::string_view command, Origin origin, std::string_view window = "main") {
  CommandRequest r;
  r.command = command;
  r.window_label = window;
  r.webview_label = window;
  r.origin = origin;
  r.page_url = origin == Origin::Local ? kStartPage : kBuilderPage;
  return r;
}

// The table is built once per suite and shared read-only by every TEST_F, and the grants that
// decisions hand out point into this one object.
class CommandAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { table_ = new CommandAccessTable(real_table()); }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }
  static const CommandAccessTable& table() { return *table_; }

 private:
  static CommandAccessTable* table_;
};
CommandAccessTable* CommandAccessTest::table_ = nullptr;

// A plugin command passes only for a local page in a window labelled exactly 'main', with no case
// folding, trimming or tolerance of NUL bytes. Names must match byte for byte. A name not starting
// with 'plugin:' is a page command for local pages and refused for remote ones. The grant counts
// come from the shipped table; listen and title, for example, have two grants each.
TEST_F(CommandAccessTest, DecidesByOriginWindowAndExactName) {
  struct Case {
    std::string command;
    Origin origin;
    std::string window;
    Route route;
    size_t grants;
  } cases[] = {
      {"plugin:event|listen", Origin::Local, "main", Route::FacilityCommand, 2},
      {"plugin:window|title", Origin::Local, "main", Route::FacilityCommand, 2},
      {"plugin:app|version", Origin::Local, "main", Route::FacilityCommand, 1},
      {"plugin:app|toolkit_version", Origin::Local, "main", Route::FacilityCommand, 1},
      {"plugin:webview|internal_toggle_devtools", Origin::Local, "main", Route::FacilityCommand, 2},
      {"plugin:event|listen", Origin::Remote, "main", Route::Refused, 0},
      {"plugin:window|title", Origin::Remote, "main", Route::Refused, 0},
      {"plugin:window|set_title", Origin::Local, "main", Route::Refused, 0},
      {"plugin:window|set_title", Origin::Remote, "main", Route::Refused, 0},
      {"plugin:opener|open_url", Origin::Local, "main", Route::Refused, 0},
      {"plugin:opener|open_url", Origin::Remote, "main", Route::Refused, 0},
      {"plugin:deep-link|get_current", Origin::Local, "main", Route::Refused, 0},
      {"plugin:app|app_hide", Origin::Local, "main", Route::Refused, 0},
      {"current_jwt", Origin::Local, "main", Route::PageCommand, 0},
      {"sign_in_start", Origin::Local, "main", Route::PageCommand, 0},
      {"sign_out", Origin::Local, "main", Route::PageCommand, 0},
      {"current_jwt", Origin::Remote, "main", Route::Refused, 0},
      {"sign_in_start", Origin::Remote, "main", Route::Refused, 0},
      {"sign_out", Origin::Remote, "main", Route::Refused, 0},
      // Not checked, so it reaches the page-command handler, which answers "not found".
      {"no_such_command", Origin::Local, "main", Route::PageCommand, 0},
      {"no_such_command", Origin::Remote, "main", Route::Refused, 0},
      {"plugin:no_such|thing", Origin::Local, "main", Route::Refused, 0},
      {"plugin:event|listen", Origin::Local, "Main", Route::Refused, 0},
      {"plugin:event|listen", Origin::Local, "main ", Route::Refused, 0},
      {"plugin:event|listen", Origin::Local, " main", Route::Refused, 0},
      {"plugin:event|listen", Origin::Local, "main2", Route::Refused, 0},
      {"plugin:event|listen", Origin::Local, "", Route::Refused, 0},
      {std::string("main\0", 5), Origin::Local, std::string("main\0", 5), Route::PageCommand, 0},
      {"plugin:event|listen", Origin::Local, std::string("main\0x", 6), Route::Refused, 0},
      {"plugin:event|Listen", Origin::Local, "main", Route::Refused, 0},
      {"Plugin:event|listen", Origin::Local, "main", Route::PageCommand, 0},
      {"plugin:event|listen ", Origin::Local, "main", Route::Refused, 0},
      {" plugin:event|listen", Origin::Local, "main", Route::PageCommand, 0},
      {"plugin:core:event|listen", Origin::Local, "main", Route::Refused, 0},
      {"plugin:event|listen\n", Origin::Local, "main", Route::Refused, 0},
      {std::string("plugin:event|listen\0", 20), Origin::Local, "main", Route::Refused, 0},
  };
  for (const auto& c : cases) {
    const auto decision = check_command_access(table(), request(c.command, c.origin, c.window));
    const std::string label = "'" + c.command + "' " +
                              (c.origin == Origin::Local ? "local" : "remote") + " '" + c.window +
                              "'";
    EXPECT_EQ(decision.route, c.route) << label;
    EXPECT_EQ(decision.grants.size(), c.grants) << label;
    // Only refusals carry an error text, built from the name exactly as sent; routed requests must
    // leave it empty.
    EXPECT_EQ(decision.error, c.route == Route::Refused
                                  ? "Command " + c.command + " not allowed by ACL"
                                  : std::string())
        << label;
  }
}

// The two grants for listen agree in every field checked, yet they are distinct objects, and the
// decision must point at the table's own entries.
TEST_F(CommandAccessTest, ListenHandsOverItsTwoIdenticalGrants) {
  const auto decision =
      check_command_access(table(), request("plugin:event|listen", Origin::Local));
  ASSERT_EQ(decision.route, Route::FacilityCommand);
  ASSERT_EQ(decision.grants.size(), 2u);
  EXPECT_NE(decision.grants[0], decision.grants[1]);
  for (const CommandGrant* grant : decision.grants) {
    EXPECT_EQ(grant->origin, CommandGrant::Origin::Local);
    ASSERT_EQ(grant->windows.size(), 1u);
    EXPECT_EQ(grant->windows[0].text(), "main");
    EXPECT_TRUE(grant->webviews.empty());
    EXPECT_FALSE(grant->scope_id.has_value());
  }
  // The grants are the table's own, not copies that die with the decision.
  const auto& stored = table().allowed_table.at("plugin:event|listen");
  EXPECT_EQ(decision.grants[0], &stored[0]);
  EXPECT_EQ(decision.grants[1], &stored[1]);
}

// Walks every catalogue except the one keyed 'core' and collects each command named in any allowed
// or denied list. A command must be granted to a local 'main' page exactly when its catalogue key
// starts with 'core:' and the command is in that catalogue's default set. Remote pages get
// nothing. The totals of 170 and 92 tie the test to the current catalogues, so adding or removing
// a command changes them.
TEST_F(CommandAccessTest, ExactlyTheCoreDefaultSetCommandsAreGrantedInMain) {
  size_t commands = 0, granted = 0;
  for (const auto& [key, catalog] : table().catalogs) {
    if (key == "core") continue;
    std::set<std::string> defaults;
    for (const auto& member : catalog.default_set->members) {
      for (const auto& c : catalog.permissions.at(member).allowed_commands) defaults.insert(c);
    }
    std::set<std::string> names;
    for (const auto& [id, permission] : catalog.permissions) {
      names.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
      names.insert(permission.denied_commands.begin(), permission.denied_commands.end());
    }
    const bool core = key.starts_with("core:");
    // For a 'core:window' key this gives 'window', so the command is sent as
    // 'plugin:window|<name>'.
    const std::string facility = core ? key.substr(5) : key;
    for (const auto& command : names) {
      ++commands;
      const std::string name = "plugin:" + facility + "|" + command;
      // Commands of catalogues outside 'core:' are expected to be refused even when they are in
      // their own default set.
      const bool expected = core && defaults.contains(command);
      const auto local = check_command_access(table(), request(name, Origin::Local));
      EXPECT_EQ(local.route, expected ? Route::FacilityCommand : Route::Refused) << name;
      const auto remote = check_command_access(table(), request(name, Origin::Remote));
      EXPECT_EQ(remote.route, Route::Refused) << name;
      if (expected) ++granted;
    }
  }
  EXPECT_EQ(commands, 170u);
  EXPECT_EQ(granted, 92u);
}

// kChannelDataCommand has no entry in the allowed table, yet it passes for both origins, in a
// window no grant names, with check_page_commands on. A near-identical name with a trailing space
// goes down the ordinary path and is refused.
TEST(CommandAccess, ChannelDataCommandIsAlwaysExempt) {
  CommandAccessTable table = real_table();
  table.check_page_commands = true;
  for (Origin origin : {Origin::Local, Origin::Remote}) {
    const auto decision =
        check_command_access(table, request(kChannelDataCommand, origin, "other"));
    EXPECT_EQ(decision.route, Route::ChannelData);
    EXPECT_TRUE(decision.error.empty());
  }
  EXPECT_FALSE(table.allowed_table.contains(std::string(kChannelDataCommand)));
  EXPECT_EQ(
      check_command_access(table, request("plugin:__zb|fetch_channel_data ", Origin::Local)).route,
      Route::Refused);
}

// With check_page_commands set, a page command needs its own entry in allowed_table, and a grant
// naming only the 'main' window is enough for a local request.
TEST(CommandAccess, CheckedPageCommandsNeedAGrantOfTheirOwn) {
  CommandAccessTable table = real_table();
  table.check_page_commands = true;
  EXPECT_EQ(check_command_access(table, request("current_jwt", Origin::Local)).error,
            "Command current_jwt not allowed by ACL");

  CommandGrant grant;
  grant.windows.emplace_back("main");
  table.allowed_table["current_jwt"].push_back(grant);
  const auto decision = check_command_access(table, request("current_jwt", Origin::Local));
  EXPECT_EQ(decision.route, Route::PageCommand);
  EXPECT_EQ(decision.grants.size(), 1u);
}

// The shipped table has no remote grant, no webview pattern and no deny; the
// rules for them still have to hold for a table that does.
TEST(CommandAccess, RemoteGrantsWebviewPatternsAndDenies) {
  CommandAccessTable table;
  CommandGrant remote;
  // The grant's origin must equal the request's: a local request from a URL the pattern matches is
  // still refused.
  remote.origin = CommandGrant::Origin::Remote;
  // The '/' before '*' has to be present in the page URL, so a longer host that only begins with
  // the same text does not match.
  remote.remote_url = GlobPattern("https://builder.corvane.app/*");
  remote.windows.emplace_back("main");
  table.allowed_table["plugin:event|listen"].push_back(remote);

  CommandGrant by_webview;
  // A grant may name webviews instead of windows. The second emit case shows the pattern is
  // checked against the webview label only, so a window labelled 'inner-1' is refused.
  by_webview.webviews.emplace_back("inner-*");
  table.allowed_table["plugin:event|emit"].push_back(by_webview);

  CommandGrant allow;
  allow.windows.emplace_back("*");
  table.allowed_table["plugin:window|close"].push_back(allow);
  CommandGrant deny;
  deny.windows.emplace_back("main");
  // A denial outranks an allow for the same command: '*' grants close in any window, but the deny
  // on 'main' refuses it there.
  table.denied_table["plugin:window|close"].push_back(deny);

  struct Case {
    const char* command;
    Origin origin;
    const char* page;
    const char* window;
    const char* webview;
    Route route;
  } cases[] = {
      {"plugin:event|listen", Origin::Remote, "https://builder.corvane.app/x", "main", "main",
       Route::FacilityCommand},
      {"plugin:event|listen", Origin::Remote, "https://evil.example/x", "main", "main",
       Route::Refused},
      {"plugin:event|listen", Origin::Remote, "https://builder.corvane.app.evil.example/", "main",
       "main", Route::Refused},
      {"plugin:event|listen", Origin::Local, "https://builder.corvane.app/x", "main", "main",
       Route::Refused},
      {"plugin:event|listen", Origin::Remote, "https://builder.corvane.app/x", "other", "main",
       Route::Refused},
      {"plugin:event|emit", Origin::Local, "zunder://localhost/", "main", "inner-1",
       Route::FacilityCommand},
      {"plugin:event|emit", Origin::Local, "zunder://localhost/", "inner-1", "main",
       Route::Refused},
      {"plugin:window|close", Origin::Local, "zunder://localhost/", "other", "other",
       Route::FacilityCommand},
      {"plugin:window|close", Origin::Local, "zunder://localhost/", "main", "main", Route::Refused},
  };
  for (const auto& c : cases) {
    CommandRequest r;
    r.command = c.command;
    r.origin = c.origin;
    r.page_url = c.page;
    r.window_label = c.window;
    r.webview_label = c.webview;
    EXPECT_EQ(check_command_access(table, r).route, c.route)
        << c.command << " " << c.page << " " << c.window << "/" << c.webview;
  }

  // A remote grant without an address pattern names no page at all.
  CommandAccessTable unnamed;
  CommandGrant no_url;
  no_url.origin = CommandGrant::Origin::Remote;
  no_url.windows.emplace_back("main");
  unnamed.allowed_table["plugin:event|listen"].push_back(no_url);
  EXPECT_EQ(check_command_access(unnamed, request("plugin:event|listen", Origin::Remote)).route,
            Route::Refused);
}

// Both texts insert the name verbatim, including an empty name, which leaves two spaces, and
// braces, which are not treated as a format placeholder.
TEST(CommandAccess, RejectionTextsCarryTheNameAsSent) {
  struct Case {
    std::string name, not_allowed, not_found;
  } cases[] = {
      {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL",
       "Command plugin:opener|open_url not found"},
      {"current_jwt", "Command current_jwt not allowed by ACL", "Command current_jwt not found"},
      {"", "Command  not allowed by ACL", "Command  not found"},
      {"a {} b", "Command a {} b not allowed by ACL", "Command a {} b not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_not_allowed_text(c.name), c.not_allowed);
    EXPECT_EQ(command_not_found_text(c.name), c.not_found);
  }
}

// A pattern must match the whole subject. '*' matches any run including an empty one, '?' matches
// exactly one character, and case is never folded. 'm?in' matching 'mäin' shows '?' takes the
// whole two-byte 'ä', so matching works on characters rather than bytes. A subject with an
// embedded NUL fails a pattern without wildcards, and text() returns the pattern unchanged.
TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"main", std::string("main\0", 5), false},
      {"main", std::string("main\0x", 6), false},
      {"ma*", "main", true},
      {"ma*", "ma", true},
      {"ma*", "Main", false},
      {"m?in", "main", true},
      {"m?in", "mäin", true},
      {"m?in", "maain", false},
      {"*", "", true},
      {"https://builder.corvane.app/*", "https://builder.corvane.app/a/b?c#d", true},
      {"https://builder.corvane.app/*", "https://builder.corvane.app", false},
  };
  for (const auto& c : cases) {
    const GlobPattern pattern(c.pattern);
    EXPECT_EQ(pattern.text(), c.pattern);
    EXPECT_EQ(pattern.matches(c.subject), c.matches) << c.pattern << " ~ " << c.subject;
  }
}

}  // namespace
}  // namespace zb

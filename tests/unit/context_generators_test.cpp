// The build-time generators of the configuration and the grant refuse what
// they cannot carry into the program, naming the file and the reason, rather
// than leaving it out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/desktop_tools.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Finds a generator program in the 'tools' directory beside the test binary named by ZB_BINARY.
std::string tool(const char* name) {
  return (std::filesystem::path(ZB_BINARY).parent_path() / "tools" / name).string();
}

// ASSERT cannot be used in a function that returns a value, so a missing file is only reported
// here, and json::parse then throws on the empty stream.
json source_json(const char* relative) {
  std::ifstream in(std::string(ZB_SOURCE_DIR) + "/context/" + relative);
  EXPECT_TRUE(in) << relative;
  return json::parse(in);
}

// One refusal case: a label for messages, the edit made to the valid source, and the reason the
// generator must print.
struct Case {
  const char* what;
  // The edit is applied to a parsed copy of the real file, so each case differs from a valid input
  // by one change.
  std::function<void(json&)> change;
  const char* reason;
};

// Runs the generator over the changed copy and expects it to fail with
// "<file>: <reason>" and to write nothing.
void expect_refused(const char* generator, const char* source, const Case& c) {
  // A fresh directory per case stops an output left by an earlier case from affecting the
  // no-output check.
  TempDir dir("zb-generator");
  json changed = source_json(source);
  c.change(changed);
  const std::string input = (dir / "input.json").string();
  const std::string output = (dir / "output.h").string();
  ASSERT_TRUE(write_text_file(input, changed.dump(2)).ok());

  auto ran = run_command({tool(generator), input, output}, 20s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  // ran.ok() only says the process could be run; exit status 1 is the generator's refusal.
  EXPECT_EQ(ran.value().status, 1) << c.what;
  // The message is searched for rather than compared, so other text may surround it, but it must
  // hold the generator name, the input path and the reason in that order.
  EXPECT_NE(ran.value().err.find(std::string(generator) + ": " + input + ": " + c.reason),
            std::string::npos)
      << c.what << ": " << ran.value().err;
  // A refusal must leave no partial header behind.
  EXPECT_FALSE(std::filesystem::exists(output)) << c.what;
}

// Each case breaks one rule. The version is refused because the build sets it, unknown members at
// any depth are named by their dotted path, types are checked per setting, and the identifier must
// be present.
TEST(ConfigGenerator, RefusesWhatAppConfigCannotHold) {
  const Case cases[] = {
      {"a version of its own", [](json& j) { j["version"] = "0.3.0"; },
       "version: the version is set once, in project() of CMakeLists.txt"},
      {"a misspelt member", [](json& j) { j["productname"] = j["productName"]; },
       "productname: not a setting this program knows"},
      {"a misspelt window setting", [](json& j) { j["app"]["windows"][0]["resizeable"] = false; },
       "app.windows[0].resizeable: not a window setting this program knows"},
      {"a width in words", [](json& j) { j["app"]["windows"][0]["width"] = "wide"; },
       "app.windows[0].width: expected a number"},
      {"a flag as text", [](json& j) { j["app"]["windows"][0]["resizable"] = "no"; },
       "app.windows[0].resizable: expected true or false"},
      {"a negative SDK level", [](json& j) { j["bundle"]["android"]["minSdkVersion"] = -1; },
       "bundle.android.minSdkVersion: too small"},
      {"a packaging section this program has no place for",
       [](json& j) { j["bundle"]["windows"] = json::object(); },
       "bundle.windows: not a setting this program knows"},
      {"no identifier", [](json& j) { j.erase("identifier"); }, "identifier: missing"},
  };
  for (const Case& c : cases) expect_refused("zb_config_gen", "zunder.conf.json", c);
}

TEST(ConfigGenerator, NamesWhereTheFileStopsBeingJson) {
  TempDir dir("zb-generator");
  std::ifstream in(std::string(ZB_SOURCE_DIR) + "/context/zunder.conf.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  text.erase(text.find(','), 1);
  const std::string input = (dir / "input.json").string();
  ASSERT_TRUE(write_text_file(input, text).ok());

  auto ran = run_command({tool("zb_config_gen"), input, (dir / "output.h").string()}, 20s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran.value().status, 1);
  EXPECT_NE(ran.value().err.find("zb_config_gen: " + input + ": "), std::string::npos)
      << ran.value().err;
  EXPECT_NE(ran.value().err.find("parse error at line 3"), std::string::npos) << ran.value().err;
}

// Each case adds or edits one entry of the default capability so the grant generator meets
// something the table cannot express. These are an unknown permission or catalogue, a scoped
// permission reached through a set, a denial, a bare reference, remote pages and a window that is
// not text.
TEST(GrantGenerator, RefusesWhatTheAllowedCommandTableCannotHold) {
  const Case cases[] = {
      {"an unknown permission", [](json& j) { j["permissions"].push_back("core:app:allow-nope"); },
       "catalogue \"core:app\" has no permission or set \"allow-nope\""},
      {"an unknown catalogue", [](json& j) { j["permissions"].push_back("dialog:default"); },
       "no permission catalogue \"dialog\""},
      // The table has no scopes: the opener's default set holds a scoped permission.
      {"a scoped permission inside a set",
       [](json& j) { j["permissions"].push_back("opener:default"); },
       "\"opener:allow-default-urls\" carries a scope, which the program does not take (in "
       "opener:default)"},
      {"a denial", [](json& j) { j["permissions"].push_back("core:window:deny-close"); },
       "\"core:window:deny-close\" denies commands, which the program does not take"},
      {"a reference without its catalogue", [](json& j) { j["permissions"].push_back("default"); },
       "\"default\" names no catalogue"},
      {"remote pages",
       [](json& j) {
         // Any 'remote' section is refused, whatever URLs it lists.
         j["remote"] = {{"urls", {"https://*"}}};
       },
       "remote: not a capability setting this program takes"},
      {"a window that is not a label", [](json& j) { j["windows"].push_back(1); },
       "windows[1]: expected a text"},
  };
  for (const Case& c : cases) expect_refused("zb_grant_gen", "capabilities/default.json", c);
}

}  // namespace
}  // namespace zb::test

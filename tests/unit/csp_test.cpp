/*
 * Checks served_policy, which takes the configured Content-Security-Policy text and an asset's
 * hashes and adds each hash to the directive of its kind. It also checks gets_policy, which
 * decides which assets get a policy at all. directives_of splits a header into a map, so tests
 * compare directives without depending on their order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/asset_request.h"
#include "base/csp.h"
#include "context/asset_table.h"

namespace zb {
namespace {

constexpr std::string_view kConfiguredPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// Directive name to its sources; the order of directives in a header carries no meaning.
std::map<std::string, std::string> directives_of(std::string_view policy) {
  std::map<std::string, std::string> directives;
  // Splits on ';', strips leading spaces from each part and takes the text before the first space
  // as the name. For example 'a x; b' gives {a: 'x', b: ''}, and a name seen twice fails the test.
  while (!policy.empty()) {
    size_t end = policy.find(';');
    std::string_view directive = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    size_t space = directive.find(' ');
    std::string name(directive.substr(0, space));
    EXPECT_FALSE(directives.contains(name)) << name << " repeated";
    directives[name] = space == std::string_view::npos ? "" : std::string(directive.substr(space + 1));
  }
  return directives;
}

TEST(ServedPolicy, StartPageGetsTheScriptHashAndKeepsTheConfiguredDirectives) {
  AssetTable table;
  // The first hash the generated table holds for the start page; the expected script-src below
  // takes it to be a script hash.
  const std::string hash(table.csp_hashes("/index.html").at(0).source);

  // The configured policy has no script-src, so one is added, with 'self' ahead of the hash.
  auto directives = directives_of(served_policy(kConfiguredPolicy, table.csp_hashes("/index.html")));
  EXPECT_EQ(directives, (std::map<std::string, std::string>{
                            {"default-src", "'self'"},
                            {"style-src", "'self' 'unsafe-inline'"},
                            {"script-src", "'self' " + hash},
                        }));
}

TEST(ServedPolicy, OnlyTheStartPageOfTheTableGoesOutWithAPolicy) {
  AssetTable table;
  // Every key the table iterates is checked, so a policy on any asset other than '/index.html'
  // fails.
  for (const auto& [key, stored] : table.iterate())
    EXPECT_EQ(gets_policy(key), key == "/index.html") << key;
}

// An existing directive is found whatever its case. Its sources are kept as written, 'self' is
// added if absent, and hashes it already lists are not repeated. A missing directive is appended
// with 'self' first. Only the first of repeated directives is extended, tabs and empty parts are
// normalised to single spaces and '; ', and script-src-elem does not count as script-src.
TEST(ServedPolicy, AddsEachKindOfHashToItsDirective) {
  const std::vector<CspHash> script = {{CspKind::Script, "'sha256-s1'"}, {CspKind::Script, "'sha256-s2'"}};
  const std::vector<CspHash> style = {{CspKind::Style, "'sha256-y'"}};
  const std::vector<CspHash> both = {{CspKind::Style, "'sha256-y'"}, {CspKind::Script, "'sha256-s1'"}};
  struct Case {
    std::string_view policy;
    std::vector<CspHash> hashes;
    std::string served;
  } cases[] = {
      {kConfiguredPolicy, {}, "default-src 'self'; style-src 'self' 'unsafe-inline'"},
      {"", {}, ""},
      {"", script, "script-src 'self' 'sha256-s1' 'sha256-s2'"},
      {kConfiguredPolicy, style, "default-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-y'"},
      {kConfiguredPolicy, both,
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-y'; script-src 'self' 'sha256-s1'"},
      // An existing source list is extended, never rewritten.
      {"script-src https://cdn.example", script, "script-src https://cdn.example 'self' 'sha256-s1' 'sha256-s2'"},
      {"Script-Src 'SELF' 'sha256-s1'", script, "Script-Src 'SELF' 'sha256-s1' 'sha256-s2'"},
      // Browsers obey the first of repeated directives.
      {"script-src a; script-src b", script, "script-src a 'self' 'sha256-s1' 'sha256-s2'; script-src b"},
      {"  default-src\t'self'  ;; ;img-src data: ", {},
       "default-src 'self'; img-src data:"},
      {"script-src-elem 'self'", script, "script-src-elem 'self'; script-src 'self' 'sha256-s1' 'sha256-s2'"},
  };
  for (const auto& c : cases) EXPECT_EQ(served_policy(c.policy, c.hashes), c.served) << c.policy;
}

}  // namespace
}  // namespace zb

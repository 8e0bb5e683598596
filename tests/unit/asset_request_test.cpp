/*
 * Checks how a request address becomes an asset key, which keys are tried for it and which keys
 * get the policy. The cases expect query and fragment to be dropped, the path percent-decoded and
 * an empty path mapped to the start page. served_key replays the shell's choice of key against a
 * real AssetTable.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/asset_request.h"
#include "context/asset_table.h"

namespace zb {
namespace {

// One trailing slash is dropped ('/assets/' gives '/assets') but a doubled one leaves one behind.
// A lone '%2F' or an empty address still yields '/index.html', and malformed or NUL escapes stay
// undecoded.
TEST(AssetRequest, AddressBecomesItsAssetKey) {
  struct Case {
    std::string_view address, key;
  } cases[] = {
      {"zunder://localhost", "/index.html"},
      {"zunder://localhost/", "/index.html"},
      {"zunder://localhost/index.html", "/index.html"},
      {"zunder://localhost//index.html", "/index.html"},
      {"zunder://localhost/assets/x.js?x#y", "/assets/x.js"},
      {"zunder://localhost/assets/x.js#y?z", "/assets/x.js"},
      {"zunder://localhost/?a=/b", "/index.html"},
      {"zunder://localhost/assets/", "/assets"},
      {"zunder://localhost/assets//", "/assets/"},
      {"zunder://localhost/assets%2Findex-D3mGpaDu.js", "/assets/index-D3mGpaDu.js"},
      {"zunder://localhost/a%20b%C3%A9", "/a b\xC3\xA9"},
      {"zunder://localhost/%2F", "/index.html"},
      {"zunder://localhost/bad%zz", "/bad%zz"},
      {"zunder://localhost/nul%00", "/nul%00"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/x.js?x#y", "/assets/x.js"},
      {"/a://b", "/a://b"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for_request(c.address), c.key) << c.address;
}

// For '/docs/?q' the query and trailing slash go first. Then come the bare key, its '.html' form
// and its directory index, with the start page last as the fallback.
TEST(AssetRequest, CandidatesEndWithTheStartPage) {
  auto candidates = asset_key_candidates("zunder://localhost/docs/?q");
  EXPECT_EQ(candidates[0], "/docs");
  EXPECT_EQ(candidates[1], "/docs.html");
  EXPECT_EQ(candidates[2], "/docs/index.html");
  EXPECT_EQ(candidates[3], "/index.html");
}

// What the shell serves: the first candidate the table has.
std::string served_key(const AssetTable& table, std::string_view address) {
  // A miss returns the empty string, which compares unequal to every expected key in the cases.
  for (const std::string& key : asset_key_candidates(address))
    if (table.get(key)) return key;
  return "";
}

// '/index' is served through its '.html' candidate, and unknown paths fall through to the start
// page.
TEST(AssetRequest, EveryAddressOfTheOriginIsAnsweredByTheTable) {
  AssetTable table;
  struct Case {
    std::string_view address, served;
  } cases[] = {
      {"zunder://localhost/", "/index.html"},
      {"zunder://localhost/index", "/index.html"},
      {"zunder://localhost/assets/index-D3mGpaDu.js?v=1", "/assets/index-D3mGpaDu.js"},
      {"zunder://localhost/assets/index-BEA8J9fr.css/", "/assets/index-BEA8J9fr.css"},
      {"zunder://localhost/no/such/page", "/index.html"},
      {"zunder://localhost/assets/../index.html", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(served_key(table, c.address), c.served) << c.address;
}

// The suffix test is exact and case-sensitive: a bare '.html' qualifies, while '.htm' and
// '/INDEX.HTML' do not.
TEST(AssetRequest, OnlyHtmlPagesGetThePolicy) {
  struct Case {
    std::string_view key;
    bool policy;
  } cases[] = {
      {"/index.html", true}, {"/a.html", true},  {".html", true},   {"/.html", true},
      {"/index.htm", false}, {"/x.js", false},   {"/x.css", false},  {"/html", false},
      {"", false},           {"/INDEX.HTML", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gets_policy(c.key), c.policy) << c.key;
}

}  // namespace
}  // namespace zb

/*
 * Checks the helpers that turn a sign-in redirect into usable data. is_callback_address decides by
 * an exact, case-sensitive prefix match against kRedirectUri. parse_callback_query pulls code and
 * state out of the query, and percent_decode unescapes values. first_callback_address and
 * read_new_url_addresses read JSON arrays of launch arguments and of new URLs. The tables pin the
 * edge behaviour: repeated keys keep the last value, empty or missing values are errors, and a
 * payload with one bad element is dropped whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "oauth/callback_address.h"

namespace zb {
namespace {

// Every table derives its addresses from this one string, and the literals below must match it
// character for character, since DeepLinkPayload compares them against kCallback plus a suffix.
const std::string kCallback(kRedirectUri);

// Anything that follows the redirect URI, even a path, still counts. A URI one character short,
// another path, an upper-case scheme or an https form of the same host does not.
TEST(CallbackAddress, RecognisesTheRedirectUriAsAPrefix) {
  struct Case {
    std::string address;
    bool is_callback;
  } cases[] = {
      {kCallback, true},
      {kCallback + "?code=C&state=S", true},
      {kCallback + "/extra?code=C", true},
      {"app.corvane.builder://auth/callbac", false},
      {"app.corvane.builder://auth/other?code=C&state=S", false},
      {"APP.corvane.builder://auth/callback?code=C&state=S", false},
      {"https://app.corvane.builder/auth/callback", false},
      {"", false},
  };
  // Streaming the address into the failure message names the failing row, which the loop alone
  // would not.
  for (const auto& c : cases) EXPECT_EQ(is_callback_address(c.address), c.is_callback) << c.address;
}

// Keys are matched case-sensitively and only the first '=' splits key from value, so 'code=a=b'
// yields 'a=b'. Empty pairs between '&' are skipped and a key with no '=' is ignored. A later
// duplicate overwrites an earlier one, so 'code=C1&code=C2' gives C2.
TEST(CallbackAddress, ReadsCodeAndStateFromTheQuery) {
  struct Case {
    std::string address;
    std::string code, state;
  } cases[] = {
      {kCallback + "?code=C&state=S", "C", "S"},
      {kCallback + "?state=S&code=C1&code=C2", "C2", "S"},
      {kCallback + "?code&code=C&state=S&x=1&&", "C", "S"},
      {kCallback + "?&&state=S&&code=C", "C", "S"},
      // Nothing cuts the fragment off: it stays part of the last value.
      {kCallback + "?code=C&state=S#frag", "C", "S#frag"},
      {kCallback + "?code=a=b&state=%41%zz", "a=b", "A%zz"},
      {kCallback + "?CODE=X&code=C&state=S", "C", "S"},
      // Whatever follows the redirect URI up to the '?' is not looked at.
      {kCallback + "/more/text?code=C&state=S", "C", "S"},
      {kCallback + "x?code=C?d=1&state=S", "C?d=1", "S"},
  };
  for (const auto& c : cases) {
    // The query starts at the first '?' after the prefix; a second '?' stays inside the value, as
    // 'C?d=1' shows.
    auto params = parse_callback_query(c.address);
    // ASSERT ends the loop at the first failed parse, so value() is never read from an error
    // result.
    ASSERT_TRUE(params) << c.address << ": " << params.error();
    EXPECT_EQ(params.value().code, c.code) << c.address;
    EXPECT_EQ(params.value().state, c.state) << c.address;
  }
}

// Every row fails with one shared message. A '#' before any '?' means there is no query, and a
// bare '?' has no pairs. A later empty duplicate such as 'state=' after 'state=S' replaces the
// good value and leaves it empty. In the last row, '%zz' survives decoding but the later empty
// 'code=' wins.
TEST(CallbackAddress, MissingOrEmptyCodeOrStateIsAnError) {
  const std::string addresses[] = {
      kCallback,
      kCallback + "#code=C&state=S",
      kCallback + "?",
      kCallback + "?code=&state=S",
      kCallback + "?code=C&state=",
      kCallback + "?code=C",
      kCallback + "?state=S",
      kCallback + "?code&state",
      kCallback + "?code=C&state=S&state=",
      kCallback + "?code=%zz&state=S&code=",
  };
  for (const auto& address : addresses) {
    auto params = parse_callback_query(address);
    ASSERT_FALSE(params) << address;
    EXPECT_EQ(params.error(), "sign-in callback was missing its code or state");
  }
}

// A '%' is decoded only when two hex digits follow. Otherwise it is copied as is and scanning
// resumes at the next character, which is why '%%41' gives '%A'. '+' is never turned into a space,
// and hex digits of either case work. An invalid or cut-off UTF-8 sequence, such as %C3 alone or
// the three-byte %F0%9F%98, becomes one EF BF BD replacement, and '%00' yields a real NUL byte.
TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41", "A"},
      {"x%41", "xA"},
      {"%4", "%4"},
      {"x%4", "x%4"},
      {"%", "%"},
      {"%zz", "%zz"},
      {"%4z%41", "%4zA"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"%2B%2b", "++"},
      {"%C3%A9", "é"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"a%F0%9F%98b", "a\xEF\xBF\xBD" "b"},
      {"%00", std::string("\0", 1)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// The payload must be a complete JSON array of strings. The first element that passes
// is_callback_address wins and later callbacks are ignored. An object, a bare string, trailing
// text or a non-string element gives nullopt rather than a partial answer.
TEST(DeepLinkPayload, TakesTheFirstCallbackOfTheLaunchArguments) {
  struct Case {
    std::string payload;
    std::optional<std::string> callback;
  } cases[] = {
      {R"(["/usr/bin/zunder-builder","app.corvane.builder://auth/callback?code=C&state=S"])",
       kCallback + "?code=C&state=S"},
      {R"(["/usr/bin/zb","--flag","app.corvane.builder://auth/callback?code=1","app.corvane.builder://auth/callback?code=2"])",
       kCallback + "?code=1"},
      {R"(["/usr/bin/zb","app.corvane.builder://auth/other"])", std::nullopt},
      {R"(["/usr/bin/zb"])", std::nullopt},
      {R"([])", std::nullopt},
      // Any element that is not a string makes the whole payload unusable.
      {R"(["app.corvane.builder://auth/callback?code=C&state=S",5])", std::nullopt},
      {R"({"0":"app.corvane.builder://auth/callback?code=C&state=S"})", std::nullopt},
      {R"("app.corvane.builder://auth/callback?code=C&state=S")", std::nullopt},
      {R"(["app.corvane.builder://auth/callback?code=C&state=S")", std::nullopt},
      {R"(["app.corvane.builder://auth/callback?code=C&state=S"] x)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_callback_address(c.payload), c.callback) << c.payload;
}

TEST(DeepLinkPayload, NewUrlsAreUsedOnlyWhenEveryOneParses) {
  struct Case {
    std::string payload;
    std::optional<std::vector<std::string>> addresses;
  } cases[] = {
      {R"(["app.corvane.builder://auth/callback?code=C&state=S"])",
       std::vector<std::string>{kCallback + "?code=C&state=S"}},
      {R"(["HTTPS://Example.COM","app.corvane.builder://auth/callback?code=C&state=S"])",
       std::vector<std::string>{"https://example.com/", kCallback + "?code=C&state=S"}},
      {R"([])", std::vector<std::string>{}},
      {R"(["app.corvane.builder://auth/callback?code=C&state=S","not an address"])", std::nullopt},
      {R"(["app.corvane.builder://auth/callback?code=C&state=S",null])", std::nullopt},
      {R"({"url":"https://example.com/"})", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_new_url_addresses(c.payload), c.addresses) << c.payload;
}

// A fuzzer's finding cut down to its core (the same input is a seed in tests/fuzz/corpus).
TEST(HostileAddress, ALaunchArgumentThatIsNoCallbackDoesNotBecomeOne) {
  // The ':/..' segment makes this fail the prefix test as written. Whatever normalised form
  // read_new_url_addresses returns must still fail is_callback_address, so the new-URL path cannot
  // turn it into a callback.
  const std::string argument = "app.corvane.builder:/..//auth/callback?code=C&state=S";
  ASSERT_FALSE(is_callback_address(argument));
  auto addresses = read_new_url_addresses(R"([")" + argument + R"("])");
  ASSERT_TRUE(addresses.has_value());
  ASSERT_EQ(addresses->size(), 1u);
  EXPECT_FALSE(is_callback_address(addresses->front())) << addresses->front();
}

}  // namespace
}  // namespace zb

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env_origin.h"
#include "base/json_text.h"
#include "base/url.h"
#include "support/scoped_env.h"

namespace zb {
namespace {

TEST(JsonString, EscapesExactlyTheSpecialCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"/é\x7f", "\"/é\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json_string(c.in), c.out) << c.in;
  EXPECT_EQ(write_json_string_array({"/usr/bin/zb", "a\"b"}), R"(["/usr/bin/zb","a\"b"])");
  EXPECT_EQ(write_json_string_array({}), "[]");
}

TEST(ValidUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xF0\x9F\x98z", "a\xEF\xBF\xBDz"},  // truncated 4-byte sequence: one U+FFFD
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out);
}

TEST(Url, NormalisesSpecialSchemesLikeABrowser) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:443/a?b#c", "https://example.com/a?b#c"},
      {"http://127.0.0.1:8080/#token=a.b.c", "http://127.0.0.1:8080/#token=a.b.c"},
      {"zunder://localhost/", "zunder://localhost/"},
      {"app.corvane.builder://auth/callback?code=C&state=S",
       "app.corvane.builder://auth/callback?code=C&state=S"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.ok()) << c.in;
    EXPECT_EQ(url.value().str(), c.out);
  }
  EXPECT_FALSE(parse_url("not an address").ok());
  EXPECT_FALSE(parse_url("").ok());
  EXPECT_FALSE(parse_url("/relative/path").ok());
}

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"https://h/a?x#y", "https://h/b", true},
      {"https://h:443/", "https://h/", true},
      {"http://h:80/", "http://h/", true},
      {"ws://h:80/", "ws://h/", true},
      {"wss://h:443/", "wss://h/", true},
      {"ftp://h:21/", "ftp://h/", true},
      {"http://h/", "https://h/", false},
      {"http://localhost/", "http://127.0.0.1/", false},
      {"mailto:a@b", "mailto:c@d", true},
      {"mailto:a@b", "zunder://localhost/", false},
      {"zunder://localhost/", "zunder://localhost:5/", false},
      {"zunder://localhost/x", "zunder://localhost/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(parse_url(c.a).value(), parse_url(c.b).value()), c.same)
        << c.a << " vs " << c.b;
  }
}

TEST(OriginFromEnv, TrimsBlanksThenTrailingSlashes) {
  const std::string d = "https://default.example";
  struct Case {
    const char* value;
    std::string out;
  } cases[] = {
      {nullptr, d},
      {"", d},
      {" \t\u3000 ", d},
      {"/", d},
      {"///", d},
      {"/ /", "/ "},
      {"  https://x.example//  ", "https://x.example"},
      {"\u00a0https://x.example/ ///\u2029", "https://x.example/ "},
      {"not an address", "not an address"},
      {"\xff", d},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_origin(c.value, d), c.out) << (c.value ? c.value : "(unset)");

  test::ScopedEnv origin("ZB_TEST_ORIGIN");
  origin.set("https://one.example/");
  EXPECT_EQ(origin_from_env("ZB_TEST_ORIGIN", d), "https://one.example");
  origin.set("https://two.example");
  EXPECT_EQ(origin_from_env("ZB_TEST_ORIGIN", d), "https://two.example");
  origin.unset();
  EXPECT_EQ(origin_from_env("ZB_TEST_ORIGIN", d), d);
}

}  // namespace
}  // namespace zb

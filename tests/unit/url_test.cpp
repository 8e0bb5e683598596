#include <gtest/gtest.h>

#include "base/url.h"
#include "support/turkish_locale.h"

namespace zb {
namespace {

void expect_normalised_like_a_browser() {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"HTTP://BUILDER-RT.TEST:8080/Index", "http://builder-rt.test:8080/Index"},
      {"FILE:///Index", "file:///Index"},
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
  // Refused rather than cut to "https://h/#token=ab".
  static constexpr char kWithNul[] = "https://h/#token=ab\0cd";
  EXPECT_FALSE(parse_url(std::string_view(kWithNul, sizeof kWithNul - 1)).ok());
}

TEST(Url, NormalisesSpecialSchemesLikeABrowser) { expect_normalised_like_a_browser(); }

// GTK puts the program in the user's locale, where the C library's case
// mapping need not be ASCII's.
TEST(Url, NormalisesAlikeInATurkishLocale) {
  auto turkish = test::ScopedTurkishLocale::enter();
  ASSERT_TRUE(turkish.ok()) << turkish.error();
  expect_normalised_like_a_browser();
}

void expect_same_origin_by_scheme_host_and_port() {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"https://h/a?x#y", "https://h/b", true},
      {"HTTP://BUILDER-RT.TEST:5005/builder/", "http://builder-rt.test:5005/#token=t", true},
      {"https://Wiki.Example/", "https://wIKI.eXAMPLE/", true},
      {"FILE:///a", "file:///b", true},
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
      {"zunder://localhost/", "zunder:/index.html", false},
      {"zunder:/index.html", "zunder://localhost/", false},
      {"file:///a", "file:/a", false},  // an empty host is still a host
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(parse_url(c.a).value(), parse_url(c.b).value()), c.same)
        << c.a << " vs " << c.b;
  }
}

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort) { expect_same_origin_by_scheme_host_and_port(); }

TEST(SameOrigin, ComparesAlikeInATurkishLocale) {
  auto turkish = test::ScopedTurkishLocale::enter();
  ASSERT_TRUE(turkish.ok()) << turkish.error();
  expect_same_origin_by_scheme_host_and_port();
}

// A path that begins with "//" must not come back as an authority: written as
// "scheme://...", the path's first segment would turn into a host, and an
// argument that is no callback would become one.
// A fuzzer's finding cut down to its core (the same input is a seed in tests/fuzz/corpus).
TEST(HostileAddress, PathStartingWithTwoSlashesStaysAPath) {
  struct Case {
    const char* text;
    const char* path;
  } cases[] = {
      {"app.corvane.builder:/..//auth/callback?code=C&state=S", "//auth/callback"},
      {"app.corvane.builder:/.//auth/callback?code=C&state=S", "//auth/callback"},
      {"x:a/../..//b", "//b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_FALSE(url.value().host().has_value());
    EXPECT_EQ(url.value().path(), c.path);
    auto again = parse_url(url.value().str());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value().str(), url.value().str());
    EXPECT_FALSE(again.value().host().has_value()) << url.value().str();
    EXPECT_EQ(again.value().path(), c.path) << url.value().str();
  }
}

}  // namespace
}  // namespace zb

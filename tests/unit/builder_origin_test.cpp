// Run under ThreadSanitizer: the builder's origin read by the threads that open and leave it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "app/builder/builder_origin.h"
#include "app/builder/leave_builder.h"
#include "base/build_config.h"
#include "support/scoped_env.h"
#include "support/turkish_locale.h"

namespace zb {
namespace {

TEST(BuilderOrigin, ReadsTheVariableAtEveryCallAndFallsBackOnlyWhenNothingIsLeft) {
  const std::string d = build::kBuilderOrigin;
  struct Case {
    const char* value;  // nullptr: unset
    std::string origin;
  } cases[] = {
      {nullptr, d},
      {"", d},
      {" \t\n ", d},
      {"/", d},
      {"///", d},
      {"/ /", "/ "},
      {" http://127.0.0.1:8080/app// ", "http://127.0.0.1:8080/app"},
      {"not an address", "not an address"},
  };
  test::ScopedEnv builder_url("CORVANE_BUILDER_URL");
  for (const auto& c : cases) {
    if (c.value) {
      builder_url.set(c.value);
    } else {
      builder_url.unset();
    }
    EXPECT_EQ(builder_origin(), c.origin) << (c.value ? c.value : "(unset)");
  }
}

TEST(BuilderOrigin, BuiltInDefaultIsAnHttpsOriginThatParses) {
  const std::string d = build::kBuilderOrigin;
  auto url = parse_url(d);
  ASSERT_TRUE(url.ok()) << d;
  EXPECT_EQ(url.value().scheme(), "https");
  EXPECT_NE(d.back(), '/');
}

void expect_on_origin_by_origin_only() {
  struct Case {
    const char* current;  // nullptr: the address can't be read
    const char* origin;
    bool on;
  } cases[] = {
      {"https://builder.example/#token=abc", "https://builder.example", true},
      // WebKit reports the host in lower case.
      {"http://builder-rt.test:5005/#token=abc", "http://BUILDER-RT.TEST:5005/builder/", true},
      {"https://builder-rt.test/", "HTTPS://Builder-RT.Test", true},
      {"https://builder.example/some/page?x=1", "https://builder.example:443", true},
      {"https://builder.example/other", "https://builder.example/app", true},
      {"http://127.0.0.1:5005/", "http://127.0.0.1:5005/app", true},
      // As WebKit reports it after the page's history.pushState(null, '', '#/search?q=100%').
      {"https://builder.example/#/search?q=100%", "https://builder.example", true},
      {"https://builder.example/", "https://builder.example/100%", false},
      {"zunder://localhost/", "https://builder.example", false},
      {"http://builder.example/", "https://builder.example", false},
      {"https://builder.example:8443/", "https://builder.example", false},
      {"http://localhost:5005/", "http://127.0.0.1:5005", false},
      {"https://builder.example/", "not an address", false},
      {"https://builder.example/", "/ ", false},
      {nullptr, "https://builder.example", false},
  };
  for (const auto& c : cases) {
    Result<Url> current = c.current ? parse_reported_url(c.current) : Result<Url>(make_error("gone"));
    if (c.current) {
      ASSERT_TRUE(current.ok()) << c.current;
    }
    EXPECT_EQ(is_on_origin(current, c.origin), c.on)
        << (c.current ? c.current : "(unreadable)") << " vs " << c.origin;
  }
}

TEST(IsOnOrigin, ComparesTheShownPageWithTheBuilderOriginByOriginOnly) {
  expect_on_origin_by_origin_only();
}

// GTK puts the program in the user's locale, where the C library's case
// mapping need not be ASCII's.
TEST(IsOnOrigin, ComparesAlikeInATurkishLocale) {
  auto turkish = test::ScopedTurkishLocale::enter();
  ASSERT_TRUE(turkish.ok()) << turkish.error();
  expect_on_origin_by_origin_only();
}

// What the webview reports is read as a browser reads it: a '%' that starts no
// escape is kept (written "%25"), while the origin stays as strict as ever.
TEST(ReportedAddress, KeepsALonePercentOutsideTheHostAndRefusesWhatNoBrowserWouldShow) {
  static constexpr char kWithNul[] = "https://builder.example/#token=ab\0cd";
  struct Case {
    std::string_view text;
    const char* str;  // nullptr: refused
  } cases[] = {
      {"https://builder.example/#/search?q=100%", "https://builder.example/#/search?q=100%25"},
      {"https://Builder.Example:443/a%/b?x=%zz&y=%4#%", "https://builder.example/a%25/b?x=%25zz&y=%254#%25"},
      {"https://u%:p@builder.example/", "https://u%25:p@builder.example/"},
      {"zunder://localhost/index.html?q=%", "zunder://localhost/index.html?q=%25"},
      {"mailto:100%@example", "mailto:100%25@example"},
      {"https://builder.example/%41%2f%25", "https://builder.example/A%2F%25"},
      {"https://builder%.example/", nullptr},
      {"https://builder.example:4%3/", nullptr},
      {"/search?q=100%", nullptr},
      {std::string_view(kWithNul, sizeof kWithNul - 1), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto url = parse_reported_url(c.text);
    if (!c.str) {
      EXPECT_FALSE(url.ok()) << url.value().str();
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url.value().str(), c.str);
  }
  // The origin text from the environment keeps the strict reading.
  EXPECT_FALSE(parse_url("https://builder.example/#/search?q=100%").ok());
}

TEST(IsOnOrigin, StartPageIsNeverTheBuilderButIsItsOwnOrigin) {
  const Url start = start_page_url();
  EXPECT_EQ(start.str(), "zunder://localhost/");
  EXPECT_FALSE(is_on_origin(start, build::kBuilderOrigin));
  EXPECT_TRUE(same_origin(parse_url("zunder://localhost/index.html").value(), start));
  EXPECT_FALSE(same_origin(parse_url("zunder://elsewhere/").value(), start));
}

}  // namespace
}  // namespace zb

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/builder/builder_origin.h"
#include "app/builder/leave_builder.h"
#include "base/build_config.h"
#include "support/scoped_env.h"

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

TEST(IsOnOrigin, ComparesTheShownPageWithTheBuilderOriginByOriginOnly) {
  struct Case {
    const char* current;  // nullptr: the address can't be read
    const char* origin;
    bool on;
  } cases[] = {
      {"https://builder.example/#token=abc", "https://builder.example", true},
      {"https://builder.example/some/page?x=1", "https://builder.example:443", true},
      {"https://builder.example/other", "https://builder.example/app", true},
      {"http://127.0.0.1:5005/", "http://127.0.0.1:5005/app", true},
      {"zunder://localhost/", "https://builder.example", false},
      {"http://builder.example/", "https://builder.example", false},
      {"https://builder.example:8443/", "https://builder.example", false},
      {"http://localhost:5005/", "http://127.0.0.1:5005", false},
      {"https://builder.example/", "not an address", false},
      {"https://builder.example/", "/ ", false},
      {nullptr, "https://builder.example", false},
  };
  for (const auto& c : cases) {
    Result<Url> current = c.current ? parse_url(c.current) : Result<Url>(make_error("gone"));
    if (c.current) {
      ASSERT_TRUE(current.ok()) << c.current;
    }
    EXPECT_EQ(is_on_origin(current, c.origin), c.on)
        << (c.current ? c.current : "(unreadable)") << " vs " << c.origin;
  }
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

/*
 * Checks that trim_origin strips blanks, including non-ASCII ones such as U+3000, U+00A0 and
 * U+2029, and then trailing slashes. When nothing is left, or the value is null or not valid
 * UTF-8, it falls back to the default. origin_from_env applies the same rule to a variable read
 * from the environment.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/env_origin.h"
#include "support/scoped_env.h"

namespace zb {
namespace {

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
  // "/ /" gives "/ ": trailing blanks go first, then the last slash, and the blank before that
  // slash stays.
  for (const auto& c : cases) EXPECT_EQ(trim_origin(c.value, d), c.out) << (c.value ? c.value : "(unset)");

  test::ScopedEnv origin("ZB_TEST_ORIGIN");
  origin.set("https://one.example/");
  EXPECT_EQ(origin_from_env("ZB_TEST_ORIGIN", d), "https://one.example");
  origin.set("https://two.example");
  EXPECT_EQ(origin_from_env("ZB_TEST_ORIGIN", d), "https://two.example");
  // An unset variable behaves like a null value and yields the default.
  origin.unset();
  EXPECT_EQ(origin_from_env("ZB_TEST_ORIGIN", d), d);
}

}  // namespace
}  // namespace zb

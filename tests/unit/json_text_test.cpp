/*
 * Checks JSON string escaping, including arrays of strings, and that to_valid_utf8 replaces each
 * maximal invalid byte sequence with a single U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"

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
  // '/', non-ASCII text and DEL pass through unescaped. Only the quote, the backslash and controls
  // below 0x20 are escaped.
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
  // A truncated valid prefix gives one replacement, while a byte that can never start a valid
  // sequence gives one each. That is why the two-byte overlong form gives two and the surrogate
  // gives three. NUL is kept.
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out);
}

}  // namespace
}  // namespace zb

#include "oauth/token_response.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"

namespace zb {
namespace {

struct Accepted {
  std::string body;
  std::string token;
};

TEST(TokenResponse, AcceptsTheRecordInBothShapes) {
  const Accepted cases[] = {
      {R"({"token":"abc"})", "abc"},
      {" \t\r\n{ \"token\" : \"abc\" }\n ", "abc"},
      {R"(["jwt"])", "jwt"},
      {R"( [ "jwt" ] )", "jwt"},
      // The reader does not judge the token; callers reject an empty one.
      {R"({"token":""})", ""},
      // Other members are skipped whatever they hold, before or after "token".
      {R"({"a":1,"token":"x","b":[1,{"c":null}],"d":{"e":[true,false,-1.5e3,"s"]},"f":{}})", "x"},
      {R"({"TOKEN":5,"token":"x","tokens":[]})", "x"},
      // Skipped numbers are not converted, so one out of range does no harm.
      {R"({"x":1e999,"token":"t"})", "t"},
      // Skipped strings are only checked for form: a lone surrogate passes.
      {R"({"x":"\uDC00","y":{"\uD800":"\t"},"token":"t"})", "t"},
      {R"({"token":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"token":"\u00e9\u00E9\uD83D\uDE00"})", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"token":"\u0000"})", std::string("\0", 1)},
      // Member names are compared after their escapes are decoded.
      {R"({"\u0074oken":"x"})", "x"},
      {"{\"token\":\"caf\xC3\xA9 \xEF\xBF\xBD\"}", "caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto token = parse_token_response(c.body);
    ASSERT_TRUE(token.ok()) << c.body << " -> " << token.error();
    EXPECT_EQ(token.value(), c.token) << c.body;
  }
}

struct Rejected {
  std::string body;
  std::string error;
};

void expect_errors(const std::vector<Rejected>& cases) {
  for (const auto& c : cases) {
    auto token = parse_token_response(c.body);
    ASSERT_FALSE(token.ok()) << c.body << " gave " << token.value();
    EXPECT_EQ(token.error(), c.error) << c.body;
  }
}

TEST(TokenResponse, ReportsWhatTheServiceGotWrong) {
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r ", "EOF while parsing a value at line 1 column 0"},
      {"<!DOCTYPE html><html></html>", "expected value at line 1 column 1"},
      {"\n\n  <html>", "expected value at line 3 column 3"},
      // Only the four JSON blanks are white space: a form feed or a BOM is not.
      {"\f{}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}", "missing field `token` at line 1 column 2"},
      {R"({"a":1})", "missing field `token` at line 1 column 7"},
      // Columns count bytes: the 'é' takes two.
      {"{\"\xC3\xA9\":1}", "missing field `token` at line 1 column 8"},
      // A duplicate is caught at its name, before its value is read ...
      {R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"a","token":5})", "duplicate field `token` at line 1 column 20"},
      // ... and the position moves on over blanks and a closing brace after it.
      {R"({"token":"a","token"  :"b"})", "duplicate field `token` at line 1 column 22"},
      {R"({"token":"a","token"})", "duplicate field `token` at line 1 column 21"},
      {R"({"token":"a"} x)", "trailing characters at line 1 column 15"},
      {R"({"token":"a"}{})", "trailing characters at line 1 column 14"},
      {R"({"token":"a",})", "trailing comma at line 1 column 14"},
      {R"({"token" "a"})", "expected `:` at line 1 column 10"},
      {R"({"token":"a" "b":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"a":1,5:1})", "key must be a string at line 1 column 8"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"token")", "EOF while parsing an object at line 1 column 8"},
      {R"({"token":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"token":"a")", "EOF while parsing an object at line 1 column 12"},
      {R"({"token":"a",)", "EOF while parsing a value at line 1 column 13"},
      {"{\n  \"token\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 12"},
  });
}

TEST(TokenResponse, NamesTheTypeItFoundInsteadOfTheRecordOrString) {
  expect_errors({
      // A string in place of the record may be the token itself: it is named
      // by its type alone, at the position where it ends.
      {R"("abc")", "invalid type: string, expected struct TokenResponse at line 1 column 5"},
      {R"("a\nb\"c\\")",
       "invalid type: string, expected struct TokenResponse at line 1 column 11"},
      {R"("\u0000\u001b\u007f\u00a0\u0301'\u00e9")",
       "invalid type: string, expected struct TokenResponse at line 1 column 39"},
      // A string that is not well-formed still reports what is wrong with it.
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct TokenResponse at line 1 column 1"},
      {" -12 ", "invalid type: integer `-12`, expected struct TokenResponse at line 1 column 4"},
      {"2.5",
       "invalid type: floating point `2.5`, expected struct TokenResponse at line 1 column 3"},
      {"null", "invalid type: null, expected struct TokenResponse at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct TokenResponse at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct TokenResponse at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":-5})", "invalid type: integer `-5`, expected a string at line 1 column 11"},
      {R"({"token":18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected a string at line 1 column 29"},
      {R"({"token":-9223372036854775808})",
       "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 29"},
      // Beyond the integer ranges, and for -0, the number is a float, shown
      // with its shortest round-trip digits and no exponent.
      {R"({"token":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 column "
       "29"},
      {R"({"token":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected a string at line 1 column "
       "29"},
      {R"({"token":-0})",
       "invalid type: floating point `-0.0`, expected a string at line 1 column 11"},
      {R"({"token":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
      {R"({"token":1e2})",
       "invalid type: floating point `100.0`, expected a string at line 1 column 12"},
      // The shortest digits that read back, not the digits of the nearest double.
      {R"({"token":1e23})",
       "invalid type: floating point `100000000000000000000000.0`, expected a string at line 1 "
       "column 13"},
      {R"({"token":1E-7})",
       "invalid type: floating point `0.0000001`, expected a string at line 1 column 13"},
      {R"({"token":0.1})",
       "invalid type: floating point `0.1`, expected a string at line 1 column 12"},
      {R"({"token":1e400})", "number out of range at line 1 column 14"},
      {R"({"token":1e-400})",
       "invalid type: floating point `0.0`, expected a string at line 1 column 15"},
      {R"({"token":-})", "invalid number at line 1 column 11"},
      {R"({"token":-)", "EOF while parsing a value at line 1 column 10"},
      {R"({"token":01})", "invalid number at line 1 column 11"},
      {R"({"token":1.})", "invalid number at line 1 column 12"},
      {R"({"token":1.)", "EOF while parsing a value at line 1 column 11"},
      {R"({"token":1e})", "invalid number at line 1 column 12"},
      {R"({"token":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"token":true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"({"token":nul})", "expected ident at line 1 column 13"},
      // Containers are reported before they are entered.
      {R"({"token":[]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"token":{"a":1}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"token":})", "expected value at line 1 column 10"},
  });
}

TEST(TokenResponse, ArrayMustHoldExactlyOneString) {
  expect_errors({
      {"[]", "invalid length 0, expected struct TokenResponse with 1 element at line 1 column 2"},
      {"[ ]", "invalid length 0, expected struct TokenResponse with 1 element at line 1 column 3"},
      // One element is read; whatever follows it is not part of the record.
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"( [ "a" , "b" ] )", "trailing characters at line 1 column 10"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a",)", "trailing characters at line 1 column 5"},
      {R"(["a" "b"])", "trailing characters at line 1 column 6"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[,", "expected value at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {"[[\"a\"]]", "invalid type: sequence, expected a string at line 1 column 1"},
      {R"([{"token":"a"}])", "invalid type: map, expected a string at line 1 column 1"},
  });
}

TEST(TokenResponse, StringsFollowJsonEscapingRules) {
  expect_errors({
      {R"({"token":"a)", "EOF while parsing a string at line 1 column 11"},
      {R"({"token":"a\)", "EOF while parsing a string at line 1 column 12"},
      {R"({"token":"\x"})", "invalid escape at line 1 column 12"},
      {R"({"token":"\'"})", "invalid escape at line 1 column 12"},
      // A \u escape takes its four bytes before they are judged.
      {R"({"token":"\u00zz"})", "invalid escape at line 1 column 16"},
      {R"({"token":"\u12"})", "invalid escape at line 1 column 16"},
      {R"({"token":"\u12)", "EOF while parsing a string at line 1 column 14"},
      {R"({"token":"\uDE00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"token":"\uD83D"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"token":"\uD83Dx"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"token":"\uD83D\n"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"token":"\uD83D\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"token":"\uD83D\uD83D"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"token":"\uD83D)", "EOF while parsing a string at line 1 column 16"},
      {R"({"\uDE00":"a"})", "lone leading surrogate in hex escape at line 1 column 8"},
      {"{\"token\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {std::string("{\"token\":\"a\0\"}", 14),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      // A raw line break inside the string counts as the start of line 2.
      {"{\"token\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // In a skipped string the position is the one before the control character.
      {"{\"x\":\"a\tb\",\"token\":\"t\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":"\q","token":"t"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u00g0","token":"t"})", "invalid escape at line 1 column 12"},
  });
}

TEST(TokenResponse, SkippedMembersMustBeWellFormed) {
  expect_errors({
      {R"({"x":[1,],"token":"t"})", "expected value at line 1 column 9"},
      {R"({"x":[1 2],"token":"t"})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1},"token":"t"})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1,},"token":"t"})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a":1 "b":2},"token":"t"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{1:2},"token":"t"})", "key must be a string at line 1 column 7"},
      {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"x":01,"token":"t"})", "invalid number at line 1 column 7"},
      {R"({"x":1.,"token":"t"})", "invalid number at line 1 column 8"},
      {R"({"x":1e+,"token":"t"})", "invalid number at line 1 column 9"},
      {R"({"x":-a,"token":"t"})", "invalid number at line 1 column 7"},
      {R"({"x":tru,"token":"t"})", "expected ident at line 1 column 9"},
      {R"({"x":undefined,"token":"t"})", "expected value at line 1 column 6"},
      {R"({"x":'a',"token":"t"})", "expected value at line 1 column 6"},
  });
}

// Nesting counts the record itself: serde_json's budget of 128 lets a body
// nest 127 levels and refuses the opening bracket of the 128th.
TEST(TokenResponse, NestingLimitAppliesToSkippedValues) {
  auto nested = [](int levels) {
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           R"(,"token":"t"})";
  };
  auto deepest = parse_token_response(nested(127));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ(deepest.value(), "t");

  auto too_deep = parse_token_response(nested(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 132");

  // Objects count as well, and closing a level gives it back.
  std::string mixed = R"({"x":)";
  for (int i = 0; i < 63; ++i) mixed += R"({"a":[)";
  for (int i = 0; i < 63; ++i) mixed += "]}";
  mixed = mixed + R"(,"y":)" + mixed.substr(5) + R"(,"token":"t"})";
  auto siblings = parse_token_response(mixed);
  ASSERT_TRUE(siblings.ok()) << siblings.error();

  // A body far deeper than the limit is refused, not a crash.
  auto hostile = parse_token_response(R"({"x":)" + std::string(1000000, '['));
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error(), "recursion limit exceeded at line 1 column 132");
}

TEST(TokenResponse, InvalidUtf8IsReplacedBeforeReading) {
  auto token = parse_token_response(to_valid_utf8("{\"token\":\"a\xFF\xC3z\"}"));
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token.value(), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace zb

/*
 * Tests how the 'provider' argument of sign_in_start is read. read_provider_argument returns no
 * provider for a missing or null value or for arguments that are not an object, and returns a
 * string value as is. Any other type of value is rejected with a text naming the argument, the
 * command and the type found, and a raw-bytes payload is refused outright.
 * read_optional_string_argument is shown doing the same for another command and key.
 */
#include <gtest/gtest.h>

#include <string>

#include "oauth/command_args.h"

namespace zb {
namespace {

// Builds the expected rejection text for a wrongly typed value; 'found' is the type and its
// rendering, such as integer `5`.
std::string type_error(const std::string& found) {
  return "invalid args `provider` for command `sign_in_start`: invalid type: " + found +
         ", expected a string";
}

// Only a string under the 'provider' key counts. An empty string is returned as such rather than
// treated as missing, and other keys are ignored.
TEST(ProviderArgument, ReadsAnOptionalString) {
  struct Case {
    const char* args;
    std::optional<std::string> provider;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"provider":null})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"("github")", std::nullopt},
      {R"({"provider":""})", ""},
      {R"({"provider":"github","other":5})", "github"},
      {R"({"provider":"a é"})", "a é"},
  };
  for (const auto& c : cases) {
    auto provider = read_provider_argument(nlohmann::json::parse(c.args));
    ASSERT_TRUE(provider) << c.args << ": " << provider.error();
    EXPECT_EQ(provider.value(), c.provider) << c.args;
  }
}

// Integers and floating-point numbers stay apart as parsed, so 1.0 remains floating point. Floats
// are written in full decimal form with at least one fractional digit and never with an exponent:
// 1e20 becomes 100000000000000000000.0 and 1e-7 becomes 0.0000001. Arrays and objects are named
// only as sequence and map, without their contents.
TEST(ProviderArgument, OtherTypesAreRejectedWithTheReaderText) {
  struct Case {
    const char* args;
    std::string found;
  } cases[] = {
      {R"({"provider":5})", "integer `5`"},
      {R"({"provider":-3})", "integer `-3`"},
      {R"({"provider":18446744073709551615})", "integer `18446744073709551615`"},
      {R"({"provider":1.5})", "floating point `1.5`"},
      {R"({"provider":1.0})", "floating point `1.0`"},
      {R"({"provider":-0.0})", "floating point `-0.0`"},
      {R"({"provider":1e20})", "floating point `100000000000000000000.0`"},
      // The shortest digits that read back, as the identity client's reader writes them.
      {R"({"provider":1e23})", "floating point `100000000000000000000000.0`"},
      {R"({"provider":-4.35e30})", "floating point `-4350000000000000000000000000000.0`"},
      {R"({"provider":1e-7})", "floating point `0.0000001`"},
      {R"({"provider":0.1})", "floating point `0.1`"},
      {R"({"provider":true})", "boolean `true`"},
      {R"({"provider":false})", "boolean `false`"},
      {R"({"provider":[]})", "sequence"},
      {R"({"provider":["a"]})", "sequence"},
      {R"({"provider":{}})", "map"},
  };
  for (const auto& c : cases) {
    auto provider = read_provider_argument(nlohmann::json::parse(c.args));
    ASSERT_FALSE(provider) << c.args;
    EXPECT_EQ(provider.error(), type_error(c.found)) << c.args;
  }
}

TEST(ProviderArgument, BytesPayloadIsRejected) {
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'{', '}'}}) {
    // Even bytes that read as '{}' are refused, since the reader never looks inside a bytes
    // payload for a key.
    auto provider = read_provider_argument(CommandBytes{bytes});
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error(),
              "invalid args `provider` for command `sign_in_start`: command sign_in_start expected a "
              "value for key provider but the IPC call used a bytes payload");
  }
}

TEST(InvalidArgsText, FillsArgumentCommandAndDetail) {
  EXPECT_EQ(invalid_args_text("label", "open_window", "missing field"),
            "invalid args `label` for command `open_window`: missing field");
  // The same reader used for another command and key shows both names flowing into the message.
  auto other = read_optional_string_argument(nlohmann::json::parse(R"({"title":7})"), "set_title", "title");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "invalid args `title` for command `set_title`: invalid type: integer `7`, expected a string");
}

// Gives depth opening brackets followed by as many closing ones; depth 2 gives '[[]]'.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A fuzzer's finding cut down to its core (the same input is a seed in tests/fuzz/corpus).
TEST(HostileBridgeMessage, DeeplyNestedCommandArgumentsAreRefusedByType) {
  // A million levels of nesting, yet the reader reports only the outer type, 'sequence'.
  auto args = nlohmann::json::parse(R"({"provider":)" + nested_arrays(1'000'000) + "}");
  auto provider = read_provider_argument(CommandArgs(std::move(args)));
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(),
            "invalid args `provider` for command `sign_in_start`: invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace zb

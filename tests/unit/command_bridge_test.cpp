// Inputs from outside that once broke a parser: each case is a fuzzer's
// finding cut down to its core (the same inputs are seeds in tests/fuzz/corpus).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/url.h"
#include "oauth/callback_address.h"
#include "oauth/command_args.h"
#include "shell/command_bridge.h"

namespace zb {
namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Any page the window shows can post any text to the bridge, and the message
// is parsed before anyone asks who sent it: nesting must cost heap, not stack.
TEST(HostileBridgeMessage, DeeplyNestedPayloadIsParsedWithoutExhaustingTheStack) {
  const std::string message = R"({"cmd":"plugin:event|emit","key":"not the key","payload":)" +
                              nested_arrays(1'000'000) + "}";
  auto request = parse_bridge_message(message, "8d1f4a2b6c3e5f708192a3b4c5d6e7f8");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().command, "plugin:event|emit");
  EXPECT_FALSE(request.value().top_frame);
  EXPECT_TRUE(request.value().args.json.is_array());
}

TEST(HostileBridgeMessage, DeeplyNestedCommandArgumentsAreRefusedByType) {
  auto args = nlohmann::json::parse(R"({"provider":)" + nested_arrays(1'000'000) + "}");
  auto provider = read_provider_argument(CommandArgs(std::move(args)));
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(),
            "invalid args `provider` for command `sign_in_start`: invalid type: sequence, expected a string");
}

// A path that begins with "//" must not come back as an authority: written as
// "scheme://...", the path's first segment would turn into a host, and an
// argument that is no callback would become one.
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

TEST(HostileAddress, ALaunchArgumentThatIsNoCallbackDoesNotBecomeOne) {
  const std::string argument = "app.corvane.builder:/..//auth/callback?code=C&state=S";
  ASSERT_FALSE(is_callback_address(argument));
  auto addresses = read_new_url_addresses(R"([")" + argument + R"("])");
  ASSERT_TRUE(addresses.has_value());
  ASSERT_EQ(addresses->size(), 1u);
  EXPECT_FALSE(is_callback_address(addresses->front())) << addresses->front();
}

}  // namespace
}  // namespace zb

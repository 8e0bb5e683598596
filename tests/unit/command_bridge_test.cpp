#include <gtest/gtest.h>

#include <string>

#include "shell/command_bridge.h"

namespace zb {
namespace {

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Any page the window shows can post any text to the bridge, and the message
// is parsed before anyone asks who sent it: nesting must cost heap, not stack.
// A fuzzer's finding cut down to its core (the same input is a seed in tests/fuzz/corpus).
TEST(HostileBridgeMessage, DeeplyNestedPayloadIsParsedWithoutExhaustingTheStack) {
  const std::string message = R"({"cmd":"plugin:event|emit","key":"not the key","payload":)" +
                              nested_arrays(1'000'000) + "}";
  auto request = parse_bridge_message(message, "8d1f4a2b6c3e5f708192a3b4c5d6e7f8");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request.value().command, "plugin:event|emit");
  EXPECT_FALSE(request.value().top_frame);
  EXPECT_TRUE(request.value().args.json.is_array());
}

}  // namespace
}  // namespace zb

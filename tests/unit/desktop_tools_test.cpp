/*
 * Checks how ports are chosen outside the kernel's ephemeral range. ports_outside_ephemeral_range
 * turns a low-high range into spans of ports that lie outside it, and free_loopback_port is
 * expected to return ports from those spans on this machine. The table shows that spans normally
 * start at 10000 and fall back to starting at 1024 only when nothing from 10000 up lies outside
 * the range.
 */
#include "support/desktop_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace zb::test {
namespace {

// Renders spans as "a-b, c-d" for failure messages, or "none" when there are no spans.
std::string spans_text(const std::vector<PortSpan>& spans) {
  std::string text;
  for (const auto& span : spans)
    text += (text.empty() ? "" : ", ") + std::to_string(span.first) + "-" + std::to_string(span.last);
  return text.empty() ? "none" : text;
}

TEST(InspectorPorts, ComeFromOutsideAnyEphemeralRange) {
  struct Case {
    int low, high;
    std::vector<PortSpan> spans;
  } cases[] = {
      {32768, 60999, {{10000, 32767}, {61000, 65535}}},  // Linux's default
      {49152, 65535, {{10000, 49151}}},                  // the IANA range
      {11000, 65535, {{10000, 10999}}},
      {10001, 65535, {{10000, 10000}}},
      {10000, 65535, {{1024, 9999}}},
      {5000, 65535, {{1024, 4999}}},
      {1025, 65535, {{1024, 1024}}},
      {1024, 65535, {}},
      {1, 65535, {}},
      {1024, 65534, {{65535, 65535}}},
      {1024, 1100, {{10000, 65535}}},
      {1024, 9999, {{10000, 65535}}},
      {10000, 20000, {{20001, 65535}}},
      {20000, 20000, {{10000, 19999}, {20001, 65535}}},
  };
  // Besides the exact table match, each span must be ordered and lie wholly below low or wholly
  // above high.
  for (const auto& c : cases) {
    const auto spans = ports_outside_ephemeral_range(c.low, c.high);
    EXPECT_EQ(spans, c.spans) << c.low << "-" << c.high << " gave " << spans_text(spans);
    for (const auto& span : spans) {
      EXPECT_LE(span.first, span.last);
      EXPECT_TRUE(span.last < c.low || span.first > c.high) << c.low << "-" << c.high;
    }
  }
}

TEST(InspectorPorts, AreOutsideThisMachinesRangeWhereThereIsRoom) {
  int low = 32768, high = 60999;
  // If the file cannot be opened, no value is read and Linux's usual default range stays in place.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  int outside = 0;
  // Counts the ports outside the range, for example 1 for 1024-65534, which is only the port
  // 65535.
  for (const auto& span : ports_outside_ephemeral_range(low, high)) outside += span.last - span.first + 1;
  // With only a handful outside, the kernel's own choice makes up the rest.
  const bool room = outside >= 1000;
  // Fifty draws, so a port that landed outside the range by luck is unlikely to hide a wrong
  // choice.
  for (int i = 0; i < 50; ++i) {
    const int port = free_loopback_port();
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65535);
    if (room) EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
  }
}

}  // namespace
}  // namespace zb::test

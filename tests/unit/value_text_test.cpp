/*
 * Checks float_text in two ways: a table of exact expected strings for edge values such as signed
 * zero, the smallest subnormal, the largest double, NaN and both infinities, and a round-trip test
 * over 20000 random bit patterns. The round trip requires plain decimal with no exponent, always a
 * decimal point, and that strtod gives back the identical 64-bit pattern.
 */
#include "oauth/value_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace zb {
namespace {

TEST(FloatText, ShortestDigitsInPlainDecimal) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      // The nearest doubles are 99999999999999991611392 and 18446744073709551616.
      {1e23, "100000000000000000000000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') + ".0"},
      {std::nan(""), "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(FloatText, ReadsBackAsTheSameDoubleWithoutAnExponent) {
  // A fixed seed keeps the run repeatable; raw 64-bit patterns reach every exponent, including
  // subnormals, while non-finite values are skipped below.
  std::mt19937_64 bits(20240613);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(bits());
    if (!std::isfinite(value)) continue;
    const std::string text = float_text(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_NE(text.find('.'), std::string::npos) << text;
    // Bit patterns are compared rather than values so that a lost sign on -0.0, which equals 0.0
    // under ==, still fails.
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(value))
        << text;
  }
}

}  // namespace
}  // namespace zb

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zb {

// How the JSON readers of this program write a value in their error texts.

// The shortest digits that read back as `value`, in plain decimal without an
// exponent, ".0" added where there is no fraction: 1e23 gives
// "100000000000000000000000.0". "NaN", "inf" and "-inf" for the rest.
std::string float_text(double value);

// A value of the wrong type: "integer `5`", "floating point `1.5`", "boolean `true`".
std::string unexpected_integer(uint64_t value);
std::string unexpected_integer(int64_t value);
std::string unexpected_float(double value);
std::string unexpected_boolean(bool value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type_text(std::string_view found, std::string_view expected);

}  // namespace zb

/*
 * Builds the texts that JSON error messages use for wrong-typed values. float_text takes the
 * shortest round-trip digits from std::to_chars in scientific form and rewrites them in plain
 * decimal. The other functions wrap a value in backticks after its type name.
 */
#include "oauth/value_text.h"

#include <charconv>
#include <cmath>

namespace zb {

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in exponent form; fixed form would
  // write 1e23 with all the digits of the nearest double instead.
  char buf[64];
  // With no precision, scientific to_chars yields the shortest digits, e.g. 1.5 gives "1.5e+00"
  // and 1e23 gives "1e+23".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // For "1.5e+00" this collects digits "15" and exponent 0.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars does not accept a leading '+'.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Number of digits before the decimal point. Examples: 1.5 gives point 1, n 2, hence "1.5"; 1e23
  // gives point 24, n 1, hence "1", 23 zeros, ".0"; 0.001 ("1e-03") gives point -2, hence "0.00"
  // plus "1".
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string unexpected_integer(uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_integer(int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_float(double value) { return "floating point `" + float_text(value) + "`"; }

std::string unexpected_boolean(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += expected;
  return text;
}

}  // namespace zb

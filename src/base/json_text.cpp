/*
 * Writes JSON string literals and repairs UTF-8. write_json_string escapes byte by byte, so
 * non-ASCII bytes pass through untouched and invalid UTF-8 in the input stays invalid in the
 * output. write_json_string_array joins such literals with commas and no spaces. to_valid_utf8
 * copies well-formed sequences and replaces everything else with U+FFFD.
 */
#include "base/json_text.h"

namespace zb {

std::string write_json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string write_json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += write_json_string(items[i]);
  }
  out.push_back(']');
  return out;
}

// Unicode's "maximal subpart" rule: a truncated or broken sequence becomes one
// U+FFFD and decoding resumes at the byte that broke it. NUL is valid UTF-8.
std::string to_valid_utf8(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    // lo and hi bound only the first continuation byte. E0 needs A0 or more and F0 needs 90 or
    // more (no overlong forms); ED stops at 9F (no surrogates); F4 stops at 8F (nothing above
    // U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      const unsigned char l = got == 0 ? lo : 0x80;
      const unsigned char h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // After a failure, decoding resumes at the breaking byte rather than past it. E2 82 41 gives
    // one U+FFFD followed by 'A'.
    i = j;
  }
  return out;
}

}  // namespace zb

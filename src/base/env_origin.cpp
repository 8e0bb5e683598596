/*
 * Reads an origin override from the environment and trims it. Leading and trailing Unicode
 * White_Space is dropped one character at a time, then trailing '/' bytes. A value that is unset,
 * not UTF-8 or left empty falls back to the built-in origin.
 */
#include "base/env_origin.h"

#include <glib.h>

#include <cstdlib>

namespace zb {
namespace {

bool is_white_space(gunichar c) {
  // These are the White_Space code points: tab through carriage return, space, NEL, no-break
  // space, and the Unicode space, line and paragraph separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_origin(const char* value, std::string_view built_in) {
  if (!value || !g_utf8_validate(value, -1, nullptr)) return std::string(built_in);
  const char* begin = value;
  const char* end = value + std::char_traits<char>::length(value);
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !is_white_space(g_utf8_get_char(last))) break;
    end = last;
  }
  while (end > begin && end[-1] == '/') --end;
  if (begin == end) return std::string(built_in);
  return std::string(begin, end);
}

std::string origin_from_env(const char* variable, std::string_view built_in) {
  return trim_origin(std::getenv(variable), built_in);
}

}  // namespace zb

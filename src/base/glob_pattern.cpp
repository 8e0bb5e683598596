#include "base/glob_pattern.h"

#include <glib.h>

namespace zb {

GlobPattern::GlobPattern(std::string text)
    : text_(std::move(text)), compiled_(g_pattern_spec_new(text_.c_str()), [](void* p) {
        g_pattern_spec_free(static_cast<GPatternSpec*>(p));
      }) {}

bool GlobPattern::matches(std::string_view subject) const {
  // The matcher stops at a NUL, so "main\0x" would pass for "main"; a label or
  // address with a NUL in it matches nothing.
  if (subject.find('\0') != std::string_view::npos) return false;
  const std::string owned(subject);
  return g_pattern_spec_match_string(static_cast<GPatternSpec*>(compiled_.get()), owned.c_str());
}

}  // namespace zb

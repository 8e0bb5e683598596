/*
 * Compiles the text once with GLib's pattern spec and tests whole labels against that shared
 * compiled form.
 */
#include "glob_pattern.h"

#include <glib.h>

namespace zb {

GlobPattern::GlobPattern(std::string text)
    : text_(std::move(text)),
      compiled_(g_pattern_spec_new(text_.c_str()),
                [](void* p) { g_pattern_spec_free(static_cast<GPatternSpec*>(p)); }) {}

bool GlobPattern::matches(std::string_view label) const {
  // The copy adds the terminating NUL that GLib needs and a string_view need not have.
  const std::string owned(label);
  return g_pattern_spec_match_string(static_cast<GPatternSpec*>(compiled_.get()), owned.c_str());
}

}  // namespace zb

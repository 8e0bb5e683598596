#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zb {

// A case-sensitive glob over a whole label or address ('*' any run of
// characters, '?' exactly one), kept as its text and its compiled form. Copies
// share the compiled form; a freshly constructed pattern compiles its own.
class GlobPattern {
 public:
  explicit GlobPattern(std::string text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view subject) const;

 private:
  std::string text_;
  std::shared_ptr<void> compiled_;
};

}  // namespace zb

#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zb {

// A case-sensitive glob over a whole label ('*' and '?'), kept as its text and
// its compiled form.
class GlobPattern {
 public:
  explicit GlobPattern(std::string text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  std::string text_;
  std::shared_ptr<void> compiled_;
};

}  // namespace zb

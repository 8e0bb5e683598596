#pragma once

#include <optional>
#include <string>

namespace zb::test {

// Sets or clears one environment variable for a test and gives it back its
// value at the end of the scope, also when an assertion ends the test early.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& value);
  void unset();
  // The value before the scope began.
  const std::optional<std::string>& saved() const { return saved_; }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace zb::test

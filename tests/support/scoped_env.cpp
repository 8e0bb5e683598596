/*
 * Saves one environment variable's value, or its absence, at construction and restores it at
 * destruction; set and unset change it in between.
 */
#include "scoped_env.h"

#include <cstdlib>
#include <utility>

namespace zb::test {

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* value = std::getenv(name_.c_str())) saved_ = value;
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void ScopedEnv::set(const std::string& value) { setenv(name_.c_str(), value.c_str(), 1); }

void ScopedEnv::unset() { unsetenv(name_.c_str()); }

}  // namespace zb::test

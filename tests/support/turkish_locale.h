#pragma once

// tr_TR.UTF-8, where the C library lower-cases 'I' to a dotless 'ı' (or leaves
// it) and upper-cases 'i' to a dotted 'İ': protocol text compared through the
// C library's case mapping goes wrong there on the first 'I'. The system's
// when it has one; otherwise made once per test process with localedef, from
// the sources of the locales package, into a folder that LOCPATH then names.
// A test that needs it fails when it cannot be had.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "desktop_tools.h"

namespace zb::test {

inline constexpr char kTurkishLocale[] = "tr_TR.UTF-8";

// What a program's environment needs to run in the Turkish locale: LC_ALL and,
// when the locale was made here, LOCPATH.
Result<EnvChanges> turkish_locale_env();

// This process in the Turkish locale while it lives, as GTK's start-up puts a
// program in the user's; the locale before it afterwards.
class ScopedTurkishLocale {
 public:
  // An error also when the locale is there but maps 'I' like ASCII, so that
  // nothing it is meant to show would be shown.
  static Result<std::unique_ptr<ScopedTurkishLocale>> enter();
  ~ScopedTurkishLocale();
  ScopedTurkishLocale(const ScopedTurkishLocale&) = delete;
  ScopedTurkishLocale& operator=(const ScopedTurkishLocale&) = delete;

 private:
  ScopedTurkishLocale() = default;
  std::string previous_locale_;
  std::optional<std::string> previous_locpath_;
};

}  // namespace zb::test

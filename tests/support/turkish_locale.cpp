#include "turkish_locale.h"

#include <locale.h>

#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>

#include "scoped_env.h"

// Loading a locale through LOCPATH leaves the C library's copy of that search
// path behind with nothing pointing at it: the C library's own, not a leak of
// ours, and the locale tests must not fail on it in the leak-checked builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace zb::test {
namespace {

using namespace std::chrono_literals;

struct MadeLocale {
  std::unique_ptr<TempDir> dir;
  std::optional<std::string> locpath;  // none: the system's own
  std::optional<std::string> error;
};

// Whether the C library finds the locale with LOCPATH as it is now.
bool locale_found() {
  locale_t locale = newlocale(LC_ALL_MASK, kTurkishLocale, static_cast<locale_t>(nullptr));
  if (!locale) return false;
  freelocale(locale);
  return true;
}

MadeLocale make_locale() {
  MadeLocale made;
  {
    ScopedEnv locpath("LOCPATH");
    locpath.unset();
    if (locale_found()) return made;
  }
  made.dir = std::make_unique<TempDir>("zb-locale");
  const std::string target = (*made.dir / kTurkishLocale).string();
  const std::string command = "localedef -i tr_TR -f UTF-8 " + target;
  auto run = run_command({"localedef", "-i", "tr_TR", "-f", "UTF-8", target}, 120s);
  if (!run.ok()) {
    made.error = "cannot run " + command + ": " + run.error();
    return made;
  }
  ScopedEnv locpath("LOCPATH");
  locpath.set(made.dir->path().string());
  // Status 1 is for warnings only; the locale has been written then.
  if (run.value().status > 1 || !locale_found()) {
    made.error = command + " made no locale (status " + std::to_string(run.value().status) +
                 "; the sources come with the locales package): " + last_lines(run.value().err, 5);
    return made;
  }
  made.locpath = made.dir->path().string();
  return made;
}

const MadeLocale& made_locale() {
  static const MadeLocale made = make_locale();
  return made;
}

}  // namespace

Result<EnvChanges> turkish_locale_env() {
  const MadeLocale& made = made_locale();
  if (made.error) return make_error(*made.error);
  return EnvChanges{{"LC_ALL", kTurkishLocale}, {"LOCPATH", made.locpath}};
}

Result<std::unique_ptr<ScopedTurkishLocale>> ScopedTurkishLocale::enter() {
  const MadeLocale& made = made_locale();
  if (made.error) return make_error(*made.error);
  std::unique_ptr<ScopedTurkishLocale> scope(new ScopedTurkishLocale());
  scope->previous_locale_ = std::setlocale(LC_ALL, nullptr);
  if (const char* locpath = std::getenv("LOCPATH")) scope->previous_locpath_ = locpath;
  if (made.locpath) {
    ::setenv("LOCPATH", made.locpath->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  if (!std::setlocale(LC_ALL, kTurkishLocale))
    return make_error(std::string("setlocale refuses ") + kTurkishLocale);
  if (std::tolower('I') == 'i')
    return make_error(std::string(kTurkishLocale) + " lower-cases 'I' as ASCII does: it shows nothing");
  return scope;
}

ScopedTurkishLocale::~ScopedTurkishLocale() {
  std::setlocale(LC_ALL, previous_locale_.c_str());
  if (previous_locpath_) {
    ::setenv("LOCPATH", previous_locpath_->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
}

}  // namespace zb::test

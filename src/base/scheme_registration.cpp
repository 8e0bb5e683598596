/*
 * Registers the running program as the desktop handler of URL schemes. desktop_schemes and
 * configured_desktop_schemes extract scheme names from the "deep-link" plugin configuration.
 * register_desktop_schemes then has a DesktopRegistration register each scheme in turn. For one
 * scheme, register_scheme derives a desktop file name from the executable, writes or updates that
 * entry under the user's data directory, then runs update-desktop-database and xdg-mime default.
 * The executable path is resolved once per process and cached, failure included.
 */
#include "base/scheme_registration.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/desktop_entry.h"
#include "base/file_descriptor.h"
#include "base/glib_ptr.h"
#include "base/ini.h"
#include "base/json_text.h"

namespace zb {
namespace {

using std::filesystem::path;

Error os_error(int error_number) { return make_error(g_strerror(error_number)); }


Status replace_file_contents(const path& file, std::string_view contents) {
  // The file is truncated and rewritten in place; mode 0666 is reduced by the process umask.
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_error(errno);
  // write may accept fewer bytes than asked, so the loop continues with the rest; EINTR is
  // retried.
  while (!contents.empty()) {
    const ssize_t written = ::write(fd.get(), contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    contents.remove_prefix(static_cast<size_t>(written));
  }
  if (fd.close() != 0) return os_error(errno);
  return {};
}

Result<path> user_data_dir(const DesktopRegistration::HomeLookup& password_home) {
  const char* data_home = g_getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME is used; a relative one falls through to the home lookup.
  if (data_home && data_home[0] == '/') return path(data_home);
  std::optional<std::string> home;
  // An empty HOME counts as unset. The password-database lookup, if one was given, is consulted
  // only then.
  if (const char* env_home = g_getenv("HOME"); env_home && env_home[0] != '\0') {
    home = env_home;
  } else if (password_home) {
    home = password_home();
  }
  // An empty home would put the entry below the working directory.
  if (!home || home->empty()) return make_error("unknown path");
  return path(*home) / ".local/share";
}

// Reads the entry as the desktop will; anything we cannot read or parse is
// replaced by a new entry, a file without our group is not ours to change.
Status write_desktop_entry(const path& file, std::string_view name, std::string_view exec,
                           std::string_view mime_type) {
  gchar* raw = nullptr;
  gsize length = 0;
  GErrorOut read_error;
  // A failed read, like a failed parse, falls through to writing a fresh entry.
  if (g_file_get_contents(file.c_str(), &raw, &length, read_error.out())) {
    GCharPtr contents(raw);
    auto document = parse_ini(std::string_view(contents.get(), length));
    if (document.ok()) {
      if (!document.value().find_group(kDesktopEntryGroup)) return {};
      // When update reports no change, nothing is written, so an entry that is already current is
      // left untouched.
      if (!update_desktop_entry_document(document.value(), exec, mime_type)) return {};
      return replace_file_contents(file, write_ini(document.value()));
    }
  }
  return replace_file_contents(file, write_ini(new_desktop_entry(name, exec, mime_type)));
}

// Runs a desktop command found on PATH with our environment, working
// directory and standard streams, and waits for it; its exit status is not ours
// to judge.
Status run_and_wait(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  // `arguments` is owned by this call, so the char pointers stay valid until the child has been
  // spawned and waited for.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  GErrorOut error;
  int wait_status = 0;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
                    nullptr, nullptr, nullptr, nullptr, &wait_status, error.out())) {
    return make_error(error.message());
  }
  return {};
}

// A non-string scheme invalidates the whole protocol. Names pushed before it are discarded because
// desktop_schemes returns an empty list on false.
bool append_schemes(const nlohmann::json& protocol, std::vector<std::string>& out) {
  if (!protocol.is_object()) return false;
  const auto schemes = protocol.find("schemes");
  if (schemes == protocol.end() || !schemes->is_array()) return false;
  for (const auto& scheme : *schemes) {
    if (!scheme.is_string()) return false;
    out.push_back(scheme.get<std::string>());
  }
  return true;
}

}  // namespace

// "desktop" may be one protocol object or an array of them. {"desktop":{"schemes":["a"]}} gives
// ["a"], while one malformed protocol in an array gives [] rather than a partial list.
std::vector<std::string> desktop_schemes(const nlohmann::json& deep_link_config) {
  if (!deep_link_config.is_object()) return {};
  const auto desktop = deep_link_config.find("desktop");
  if (desktop == deep_link_config.end()) return {};
  std::vector<std::string> schemes;
  if (desktop->is_array()) {
    for (const auto& protocol : *desktop) {
      if (!append_schemes(protocol, schemes)) return {};
    }
  } else if (!append_schemes(*desktop, schemes)) {
    return {};
  }
  return schemes;
}

std::optional<std::vector<std::string>> configured_desktop_schemes(
    const std::unordered_map<std::string, nlohmann::json>& plugins) {
  const auto entry = plugins.find("deep-link");
  // nullopt means no deep-link configuration (absent or null), as opposed to a configuration that
  // yields an empty list.
  if (entry == plugins.end() || entry->second.is_null()) return std::nullopt;
  return desktop_schemes(entry->second);
}

const Result<std::string>& running_executable_path() {
  // The function-local static is initialised once; a realpath failure is cached with the errno
  // text read right after it.
  static const Result<std::string> executable = []() -> Result<std::string> {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath("/proc/self/exe", nullptr), &std::free);
    if (!resolved) return os_error(errno);
    return std::string(resolved.get());
  }();
  return executable;
}

std::optional<std::string> password_database_home() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), hence the 16384-byte start; ERANGE doubles the buffer until
  // the entry fits.
  std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

DesktopRegistration DesktopRegistration::for_this_process(std::optional<std::string> product_name) {
  std::optional<std::string> appimage;
  // When APPIMAGE is set, its value becomes the Exec path in register_scheme; the file name still
  // comes from the running executable.
  if (const char* value = g_getenv("APPIMAGE")) appimage = value;
  return DesktopRegistration(running_executable_path(), std::move(appimage), std::move(product_name));
}

DesktopRegistration::DesktopRegistration(Result<std::string> executable, std::optional<std::string> appimage,
                                         std::optional<std::string> product_name, HomeLookup password_home)
    : executable_(std::move(executable)),
      appimage_(std::move(appimage)),
      product_name_(std::move(product_name)),
      password_home_(std::move(password_home)) {}

Status DesktopRegistration::register_scheme(std::string_view scheme) const {
  // A cached executable failure makes every scheme fail with the same text.
  if (!executable_.ok()) return make_error(executable_.error());
  const std::string& executable = executable_.value();
  // rfind returns npos for a path with no '/', and npos + 1 wraps to 0, so the whole path is used.
  // "/opt/zb/zunder" gives "zunder-handler.desktop".
  const std::string_view base_name = std::string_view(executable).substr(executable.rfind('/') + 1);
  const std::string file_name = to_valid_utf8(base_name) + "-handler.desktop";
  const std::string exec = desktop_exec_value(appimage_ ? *appimage_ : executable);

  auto data_dir = user_data_dir(password_home_);
  ZB_TRY(data_dir);
  const path applications = data_dir.value() / "applications";
  // Creates "applications" along with any missing parents; errno describes a failure.
  if (g_mkdir_with_parents(applications.c_str(), 0777) != 0) return os_error(errno);

  const std::string mime_type = "x-scheme-handler/" + std::string(scheme);
  // An absent or empty product name makes the file name serve as the entry's Name.
  const bool named = product_name_ && !product_name_->empty();
  ZB_TRY(write_desktop_entry(applications / file_name, named ? *product_name_ : file_name, exec, mime_type));

  // Runs after the entry is written so the refreshed database can include it. A failure to start
  // either command ends the registration with that error.
  ZB_TRY(run_and_wait({"update-desktop-database", applications.string()}));
  ZB_TRY(run_and_wait({"xdg-mime", "default", file_name, mime_type}));
  return {};
}

void register_desktop_schemes(const std::vector<std::string>& schemes,
                              const DesktopRegistration& registration) {
  for (const auto& scheme : schemes) {
    const Status status = registration.register_scheme(scheme);
    // The first failure stops the remaining schemes. The line is written and flushed to stderr at
    // once.
    if (!status.ok()) {
      const std::string line = "[deep-link] scheme registration failed: " + status.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return;
    }
  }
}

}  // namespace zb

/*
 * Tests deep-link scheme registration on a Linux desktop. They read the schemes from plugin
 * configuration and write or update a per-user handler desktop entry. After that they run
 * update-desktop-database and then xdg-mime default for each scheme. The fixture gives each test
 * its own HOME, working directory, umask, desktop variables and PATH, and puts the fake commands
 * first on PATH. register_all captures standard error around register_desktop_schemes, and
 * commands() reads back the log named by ZB_FAKE_COMMAND_LOG, so each test checks the error text,
 * the files and the commands together. desktop_exec_argv re-reads Exec values by the desktop-entry
 * rules, and the last tests launch the written entry through GLib and the real desktop tools.
 */
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/desktop_entry.h"
#include "base/glib_ptr.h"
#include "base/ini.h"
#include "base/scheme_registration.h"
#include "support/desktop_tools.h"
#include "support/scoped_env.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::TempDir;

// Tests compare the scheme and its MIME type verbatim; the MIME type is the scheme with the prefix
// "x-scheme-handler/".
const std::string kScheme = "app.corvane.builder";
const std::string kMime = "x-scheme-handler/app.corvane.builder";
const std::string kExe = "/opt/zunder/zunder-builder";
const std::string kEntryName = "zunder-builder-handler.desktop";
// The Exec line that an updated entry ends with when kExe is the executable.
const std::string kExecLine = "Exec=/opt/zunder/zunder-builder %u\n";
// The exact text of a freshly written entry, including key order and the final newline; tests
// compare whole files against it.
const std::string kNewEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Zunder Builder\n"
    "Exec=/opt/zunder/zunder-builder %u\n"
    "Terminal=false\n"
    "MimeType=x-scheme-handler/app.corvane.builder\n"
    "NoDisplay=true\n";

using Commands = std::vector<std::vector<std::string>>;

// What xdg-open and GLib look at to tell which desktop runs; with none of them
// set xdg-open takes its generic path, as under a bare window manager.
constexpr const char* kDesktopNames[] = {
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
    "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
    "LXQT_SESSION_CONFIG", "DESKTOP", "XDG_MENU_PREFIX"};

// Returns a marker text instead of failing, so a missing or unreadable file shows up in an
// expectation's diff rather than stopping the test.
std::string read_file(const fs::path& path) {
  auto text = test::read_text_file(path);
  return text.ok() ? text.value() : "<unreadable: " + text.error() + ">";
}

// A fatal assertion here returns only from this helper, and the calling test goes on with its next
// step.
void write_file(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(test::write_text_file(path, text).ok()) << path;
}

// What a desktop makes of an Exec value as it stands in the file: first the
// key file's string escapes, then the Exec quoting rules with their field codes.
// Anything those rules do not allow gives nothing.
std::optional<std::vector<std::string>> desktop_exec_argv(std::string_view raw) {
  // First pass, the key-file escapes: for example the raw text "a\sb" becomes "a b" before any
  // Exec quoting is looked at.
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      value.push_back(raw[i]);
      continue;
    }
    // A backslash at the very end has nothing to escape, so the value is rejected.
    if (++i == raw.size()) return std::nullopt;
    switch (raw[i]) {
      case 's': value.push_back(' '); break;
      case 'n': value.push_back('\n'); break;
      case 't': value.push_back('\t'); break;
      case 'r': value.push_back('\r'); break;
      case '\\': value.push_back('\\'); break;
      // Only the five escapes above are accepted; any other, such as "\;", makes the whole value
      // invalid.
      default: return std::nullopt;
    }
  }

  // Characters that may not appear in an unquoted argument; a word holding any of them must be
  // quoted.
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> argv;
  size_t i = 0;
  // Arguments are separated by spaces, and runs of spaces are skipped, so "a  b" gives two
  // arguments and no empty one.
  while (i < value.size()) {
    if (value[i] == ' ') {
      ++i;
      continue;
    }
    std::string argument;
    // Inside double quotes a backslash may escape only a double quote, backtick, dollar or
    // backslash. For example, after key-file unescaping, the value "a\$b" in quotes gives the
    // argument a$b.
    if (value[i] == '"') {
      for (++i;; ++i) {
        if (i == value.size()) return std::nullopt;
        const char c = value[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i == value.size() || std::string_view("\"`$\\").find(value[i]) == std::string_view::npos) {
            return std::nullopt;
          }
          argument.push_back(value[i]);
        } else if (c == '%') {
          // A field code inside quotes is undefined; only "%%" may stand there.
          if (++i == value.size() || value[i] != '%') return std::nullopt;
          argument.push_back('%');
        } else {
          argument.push_back(c);
        }
      }
      // Step over the closing quote. A quoted word must be followed by a space or the end, so "a"b
      // is rejected.
      ++i;
      if (i < value.size() && value[i] != ' ') return std::nullopt;
    } else {
      // Unquoted word: read up to the next space, rejecting reserved characters.
      for (; i < value.size() && value[i] != ' '; ++i) {
        if (reserved.find(value[i]) != std::string::npos) return std::nullopt;
        argument.push_back(value[i]);
      }
      // Of the field codes, only %u and %% pass. %u stays as the literal text "%u" in argv, which
      // is why tests expect {path, "%u"}, and a path holding " %f" must have been quoted to get
      // through.
      if (argument.starts_with('%') && argument != "%u" && argument != "%%") return std::nullopt;
      if (argument == "%%") argument = "%";
    }
    argv.push_back(argument);
  }
  // Example: "/opt/My Apps/zb" %u in quotes gives {"/opt/My Apps/zb", "%u"}.
  return argv;
}

// Returns the raw text after "Exec=" on the first such line in any group, with no unescaping. It
// gives nothing when no line starts that way, including when the file cannot be read.
std::optional<std::string> exec_of(const fs::path& entry) {
  const std::string text = read_file(entry);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return std::nullopt;
}

// Standard error of the calls made while it lives.
class StderrCapture {
 public:
  // Flushes first so output buffered before the capture still goes to the real standard error. It
  // then saves a duplicate of descriptor 2 and points descriptor 2 at a truncated file.
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Restores standard error only once; saved_ set to -1 marks that it is done, so later calls and
  // the destructor just read the file again.
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return read_file(file_);
  }
  // Restores standard error even when a fatal assertion leaves the test before finish() is called.
  ~StderrCapture() { finish(); }

 private:
  fs::path file_;
  int saved_ = -1;
};

// desktop_schemes accepts "desktop" as one object or as an array of objects and keeps the order of
// the schemes across the entries. Any malformed piece, such as a non-string scheme or one entry
// keyed "scheme", makes the whole result empty.
TEST(DesktopSchemes, TakesTheSchemesOfOneEntryOrOfAListOfEntries) {
  struct Case {
    const char* config;
    std::vector<std::string> schemes;
  } cases[] = {
      {R"({"desktop": {"schemes": ["app.corvane.builder"]}})", {"app.corvane.builder"}},
      {R"({"desktop": [{"schemes": ["b", "a"]}, {"schemes": []}, {"schemes": ["c"]}]})", {"b", "a", "c"}},
      {R"({"desktop": {"schemes": ["a"], "appLink": false}, "mobile": []})", {"a"}},
      {R"({"desktop": {"schemes": []}})", {}},
      {R"({"desktop": []})", {}},
      {R"({})", {}},
      {R"({"desktop": {"schemes": "a"}})", {}},
      {R"({"desktop": {"schemes": ["a", 1]}})", {}},
      {R"({"desktop": [{"schemes": ["a"]}, {"scheme": ["b"]}]})", {}},
      {R"({"desktop": "a"})", {}},
      {R"(["a"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_schemes(nlohmann::json::parse(c.config)), c.schemes) << c.config;

  using Plugins = std::unordered_map<std::string, nlohmann::json>;
  // No "deep-link" plugin, or a null configuration for it, gives nothing. An empty object gives an
  // empty list, so "configured with no schemes" can be told apart from "not configured".
  EXPECT_EQ(configured_desktop_schemes(Plugins{}), std::nullopt);
  EXPECT_EQ(configured_desktop_schemes(Plugins{{"deep-link", nullptr}}), std::nullopt);
  EXPECT_EQ(configured_desktop_schemes(Plugins{{"opener", nlohmann::json::object()}}), std::nullopt);
  EXPECT_EQ(configured_desktop_schemes(Plugins{{"deep-link", nlohmann::json::object()}}),
            std::vector<std::string>{});
  EXPECT_EQ(configured_desktop_schemes(
                Plugins{{"deep-link", {{"desktop", {{"schemes", {"app.corvane.builder"}}}}}}}),
            std::vector<std::string>{"app.corvane.builder"});
}

// Each test runs with HOME set to a fresh directory, the data and config homes unset, no desktop
// session variables, PATH led by the fake commands, and the working directory in an empty folder.
class DesktopRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every variable is put into env_ before it is touched, so that its ScopedEnv gives the old
    // value back. set_env looks names up with at(), which throws for a name not registered here.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PATH", "APPIMAGE",
                             "ZB_FAKE_COMMAND_LOG", "ZB_FAKE_COMMAND_STATUS"})
      env_.try_emplace(name, name);
    // With all desktop variables unset, the tools take their generic paths no matter which session
    // runs the tests.
    for (const char* name : kDesktopNames) {
      env_.try_emplace(name, name);
      set_env(name, std::nullopt);
    }
    saved_cwd_ = fs::current_path();
    // umask 022 gives a known baseline; the old mask is kept for TearDown.
    saved_umask_ = ::umask(022);

    home_ = dir_ / "home";
    fs::create_directories(home_);
    fs::create_directories(dir_ / "cwd");
    // Moves into an empty directory, so a test can check that nothing is created relative to the
    // working directory.
    fs::current_path(dir_ / "cwd");
    set_env("HOME", home_.string());
    set_env("XDG_DATA_HOME", std::nullopt);
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("APPIMAGE", std::nullopt);
    set_env("ZB_FAKE_COMMAND_STATUS", std::nullopt);
    set_env("ZB_FAKE_COMMAND_LOG", log_.string());
    // The fakes come before the saved PATH, so update-desktop-database and xdg-mime resolve to
    // them. /usr/bin:/bin is used when PATH was unset.
    set_env("PATH", fake_commands_.string() + ":" + env_.at("PATH").saved().value_or("/usr/bin:/bin"));
  }

  // Gives back the working directory and umask; the environment is given back by the ScopedEnv
  // destructors.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    ::umask(saved_umask_);
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      env_.at(name).set(*value);
    } else {
      env_.at(name).unset();
    }
  }

  fs::path applications() const { return home_ / ".local/share/applications"; }
  fs::path entry() const { return applications() / kEntryName; }

  // The password-database lookup returns nothing, so only the environment decides where the data
  // directory is.
  static DesktopRegistration registration(std::string exe = kExe, std::optional<std::string> appimage = {},
                                          std::optional<std::string> product = "Zunder Builder") {
    return DesktopRegistration(std::move(exe), std::move(appimage), std::move(product),
                               [] { return std::optional<std::string>(); });
  }

  // Runs the set-up step and returns what it wrote to standard error.
  std::string register_all(const std::vector<std::string>& schemes, const DesktopRegistration& r) {
    StderrCapture capture(dir_ / "stderr");
    register_desktop_schemes(schemes, r);
    return capture.finish();
  }

  // Each line of the log is one command, with its fields separated by tabs. For example
  // "xdg-mime\tdefault\tE\tM" gives four fields. A missing log means no command ran.
  Commands commands() const {
    Commands out;
    if (!fs::exists(log_)) return out;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
      }
      fields.push_back(line.substr(start));
      out.push_back(fields);
    }
    return out;
  }

  // The pair of commands expected for one scheme, in the order they must run.
  static Commands both_commands(const fs::path& applications, const std::string& entry_name = kEntryName,
                                const std::string& mime = kMime) {
    return {{"update-desktop-database", applications.string()}, {"xdg-mime", "default", entry_name, mime}};
  }

  // dir_ is declared first because log_ is initialized from it, and members are initialized in
  // declaration order.
  TempDir dir_{"zb-desktop-entry"};
  fs::path home_;
  fs::path log_ = dir_ / "commands.log";
  const fs::path fake_commands_ = fs::path(ZB_TEST_DIR) / "support/fake_desktop_commands";
  // Every variable the tests change, given back when the test ends.
  std::map<std::string, test::ScopedEnv> env_;
  fs::path saved_cwd_;
  mode_t saved_umask_ = 022;
};

// For each umask, the directories created between home and applications, and the entry itself,
// must get the default modes minus the mask. For example 0777 & ~022 = 0755 for directories and
// 0666 & ~022 = 0644 for the file.
TEST_F(DesktopRegistrationTest, FirstStartWritesTheNewEntryThenRunsBothCommandsInOrder) {
  struct Case {
    mode_t umask;
    fs::perms directory, file;
  } cases[] = {{022, fs::perms(0755), fs::perms(0644)}, {0, fs::perms(0777), fs::perms(0666)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    // Each case starts with no entry and no log, so the first-start path runs every time.
    fs::remove_all(home_ / ".local");
    fs::remove(log_);
    ::umask(c.umask);

    EXPECT_EQ(register_all({kScheme}, registration()), "");

    EXPECT_EQ(read_file(entry()), kNewEntry);
    // Walks up from .local/share/applications through .local/share and .local, stopping at home_,
    // which the fixture itself created.
    for (fs::path p = applications(); p != home_; p = p.parent_path()) {
      EXPECT_EQ(fs::status(p).permissions(), c.directory) << p;
    }
    EXPECT_EQ(fs::status(entry()).permissions(), c.file);
    EXPECT_EQ(commands(), both_commands(applications()));
  }
}

// XDG_DATA_HOME is used only when it is absolute and non-empty. Otherwise HOME is used when it is
// non-empty, and otherwise the home from the password database, when that one is non-empty.
TEST_F(DesktopRegistrationTest, DataDirectoryComesFromXdgDataHomeHomeOrThePasswordDatabase) {
  const fs::path pw_home = dir_ / "pw-home";
  struct Case {
    const char* what;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> password_home;
    std::optional<fs::path> applications;  // none: "unknown path"
  } cases[] = {
      {"absolute XDG_DATA_HOME", (dir_ / "data").string(), home_.string(), {}, dir_ / "data/applications"},
      {"XDG_DATA_HOME with a trailing '/'", (dir_ / "data").string() + "/", {}, {}, dir_ / "data/applications"},
      {"relative XDG_DATA_HOME ignored", "data", home_.string(), {}, home_ / ".local/share/applications"},
      {"empty XDG_DATA_HOME ignored", "", home_.string(), {}, home_ / ".local/share/applications"},
      {"empty HOME: the password database", {}, "", pw_home.string(), pw_home / ".local/share/applications"},
      {"no HOME: the password database", {}, {}, pw_home.string(), pw_home / ".local/share/applications"},
      {"no home anywhere", {}, {}, {}, {}},
      {"an empty home in the password database", "data", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "data");
    fs::remove_all(pw_home);
    fs::remove_all(home_ / ".local");
    fs::remove(log_);
    set_env("XDG_DATA_HOME", c.xdg_data_home);
    set_env("HOME", c.home);
    const auto password_home = c.password_home;
    // The lambda owns a copy of the case's value and stands in for the password-database lookup.
    DesktopRegistration r(kExe, {}, "Zunder Builder", [password_home] { return password_home; });

    const std::string err = register_all({kScheme}, r);
    if (c.applications) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(read_file(*c.applications / kEntryName), kNewEntry);
      EXPECT_EQ(commands(), both_commands(*c.applications));
    } else {
      EXPECT_EQ(err, "[deep-link] scheme registration failed: unknown path\n");
      EXPECT_EQ(commands(), Commands{});
    }
    // Relative names are resolved against the empty working directory from SetUp, so a relative
    // XDG_DATA_HOME must not have been used.
    EXPECT_FALSE(fs::exists("data")) << "nothing is made below the working directory";
    EXPECT_FALSE(fs::exists(".local"));
  }
}

// The entry's file name is the executable's file name plus "-handler.desktop", for example
// /usr/bin/zb gives zb-handler.desktop. Exec names the AppImage when there is one, and Name falls
// back to the entry's file name.
TEST_F(DesktopRegistrationTest, EntryNamesTheExecutableAppImageAndProductName) {
  struct Case {
    const char* what;
    std::string exe;
    std::optional<std::string> appimage;
    std::optional<std::string> product;
    std::string entry_name, name_line, exec_line;
  } cases[] = {
      {"AppImage started instead of the executable", kExe, "/home/u/Apps/Zunder Builder.AppImage",
       "Zunder Builder", kEntryName, "Name=Zunder Builder", "Exec=\"/home/u/Apps/Zunder Builder.AppImage\" %u"},
      {"no product name: the entry's file name", "/usr/bin/zb", {}, {}, "zb-handler.desktop",
       "Name=zb-handler.desktop", "Exec=/usr/bin/zb %u"},
      {"bytes that are not UTF-8", "/opt/z\xFF\xFE/zb\xC3", "/a/\xE9.AppImage", "Zunder Builder",
       "zb\uFFFD-handler.desktop", "Name=Zunder Builder", "Exec=/a/\uFFFD.AppImage %u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ / ".local");
    fs::remove(log_);
    EXPECT_EQ(register_all({kScheme}, registration(c.exe, c.appimage, c.product)), "");
    const std::string text = read_file(applications() / c.entry_name);
    // The newlines on both sides make the expected text match a whole line and not just part of
    // one.
    EXPECT_NE(text.find("\n" + c.name_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    EXPECT_EQ(commands(), both_commands(applications(), c.entry_name));
  }
}

// for_this_process reads APPIMAGE when it is constructed, so changing the variable afterwards must
// not change the Exec it writes.
TEST_F(DesktopRegistrationTest, ThisProcessKeepsItsExecutableAndTheAppImageSetAtStart) {
  set_env("APPIMAGE", "/home/u/Zunder.AppImage");
  const DesktopRegistration r = DesktopRegistration::for_this_process("Zunder Builder");
  set_env("APPIMAGE", "/elsewhere/Later.AppImage");

  ASSERT_TRUE(running_executable_path().ok());
  const fs::path exe = running_executable_path().value();
  // The executable path must be the resolved target of /proc/self/exe.
  EXPECT_EQ(exe, fs::canonical("/proc/self/exe"));
  EXPECT_EQ(register_all({kScheme}, r), "");
  const std::string entry_name = exe.filename().string() + "-handler.desktop";
  EXPECT_EQ(exec_of(applications() / entry_name), "/home/u/Zunder.AppImage %u");
  EXPECT_EQ(commands(), both_commands(applications(), entry_name));
}

// The group is matched exactly, and the MIME types too, case included. Every MimeType and Exec
// line is removed from the group, and their replacements are appended at the end: our type is put
// in front of the first old MimeType value. Comments are dropped and other groups are written back
// normalized. An entry that cannot be parsed, or is not UTF-8, is replaced by the new entry.
TEST_F(DesktopRegistrationTest, ExistingEntryIsUpdatedReplacedOrLeftAlone) {
  // An empty expected text means "left as it was"; this works because no case expects an empty
  // file.
  const std::string untouched;  // the expected text when the file must stay as it was
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"MimeType text/plain and no Exec",
       "[Desktop Entry]\nType=Application\nMimeType=text/plain\nName=Other\n",
       "[Desktop Entry]\nType=Application\nName=Other\nMimeType=" + kMime + ";text/plain\n" + kExecLine},
      {"no MimeType: ours followed by ';'", "[Desktop Entry]\nName=Other\nExec=other %u\n",
       "[Desktop Entry]\nName=Other\nMimeType=" + kMime + ";\n" + kExecLine},
      {"every MimeType and Exec taken out, the first kept, other groups as they were",
       "# mine\n[Desktop Entry]\nMimeType=a;" + kMime + "\nExec=old\nMimeType=b\nName=N\nExec=older\n"
       "[Desktop Action new]\nExec=y\nName = New\n",
       "[Desktop Entry]\nName=N\nMimeType=a;" + kMime + "\n" + kExecLine + "\n[Desktop Action new]\nExec=y\nName=New\n"},
      {"MIME types compared exactly", "[Desktop Entry]\nMimeType=X-Scheme-Handler/app.corvane.builder; " + kMime + "\n",
       "[Desktop Entry]\nMimeType=" + kMime + ";X-Scheme-Handler/app.corvane.builder; " + kMime + "\n" + kExecLine},
      {"no group \"Desktop Entry\"", "[Desktop entry]\nExec=x\n# mine\n", untouched},
      {"an empty file has no group either", "", untouched},
      {"unchanged values: not written again",
       "[Desktop Entry]\nExec=/opt/zunder/zunder-builder %u\n# mine\nMimeType=text/plain;" + kMime + "\n",
       untouched},
      {"not parseable", "[Desktop Entry]\nthis is no entry\n", kNewEntry},
      {"not UTF-8", "[Desktop Entry]\nName=\xFF\n", kNewEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(applications());
    write_file(entry(), c.before);
    // Moves the file's modification time into the past, so any write at all shows up as a changed
    // st_mtime.
    const struct utimbuf long_ago{1000000000, 1000000000};
    ASSERT_EQ(::utime(entry().c_str(), &long_ago), 0);
    struct stat before{};
    ASSERT_EQ(::stat(entry().c_str(), &before), 0);
    fs::remove(log_);

    EXPECT_EQ(register_all({kScheme}, registration()), "");

    struct stat after{};
    ASSERT_EQ(::stat(entry().c_str(), &after), 0);
    // The same inode shows the file was written in place and not replaced by another file.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the entry is rewritten in place";
    if (c.after.empty()) {
      EXPECT_EQ(read_file(entry()), c.before);
      EXPECT_EQ(after.st_mtime, before.st_mtime) << "an untouched entry is not even opened for writing";
    } else {
      EXPECT_EQ(read_file(entry()), c.after);
    }
    // Both commands run in every case, even when the entry is left alone or has no matching group.
    EXPECT_EQ(commands(), both_commands(applications()));
  }
}

// After the second start the rewritten keys, MimeType and then Exec, sit at the end of the group.
// From then on, each start writes that same text again.
TEST_F(DesktopRegistrationTest, LaterStartsKeepAPlainEntryAndRewriteAQuotedOneIntoOneStableOrder) {
  const std::string quoted_exe = "/opt/Zunder Apps/zunder-builder";
  const std::string quoted_exec = "Exec=\"/opt/Zunder Apps/zunder-builder\" %u\n";
  const std::string tail = "Terminal=false\nMimeType=" + kMime + "\nNoDisplay=true\n";
  struct Case {
    const char* what;
    std::string exe;
    std::string first, settled;
    bool rewritten_every_start;
  } cases[] = {
      // The unquoted Exec reads back as written, so nothing changed.
      {"a path that needs no quotes", kExe, kNewEntry, kNewEntry, false},
      // The quotes read back as nothing, so the entry is written again at every start.
      {"a path in quotes", quoted_exe,
       "[Desktop Entry]\nType=Application\nName=Zunder Builder\n" + quoted_exec + tail,
       "[Desktop Entry]\nType=Application\nName=Zunder Builder\nTerminal=false\nNoDisplay=true\n"
       "MimeType=" + kMime + "\n" + quoted_exec,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ / ".local");
    fs::remove(log_);
    EXPECT_EQ(register_all({kScheme}, registration(c.exe)), "");
    ASSERT_EQ(read_file(entry()), c.first);
    EXPECT_EQ(register_all({kScheme}, registration(c.exe)), "");
    EXPECT_EQ(read_file(entry()), c.settled);

    const struct utimbuf long_ago{1000000000, 1000000000};
    ASSERT_EQ(::utime(entry().c_str(), &long_ago), 0);
    EXPECT_EQ(register_all({kScheme}, registration(c.exe)), "");
    EXPECT_EQ(read_file(entry()), c.settled);
    struct stat third{};
    ASSERT_EQ(::stat(entry().c_str(), &third), 0);
    // rewritten_every_start is checked through the modification time set just above: it changes
    // only if the third start wrote the file.
    EXPECT_EQ(third.st_mtime != long_ago.modtime, c.rewritten_every_start);

    // Every one of the three starts runs both commands, so six commands are expected in order.
    Commands three_starts;
    for (int i = 0; i < 3; ++i) {
      for (auto& command : both_commands(applications())) three_starts.push_back(command);
    }
    EXPECT_EQ(commands(), three_starts);
  }
}

// The MimeType value lists the later scheme first. The commands still run scheme by scheme in the
// order given.
TEST_F(DesktopRegistrationTest, TwoSchemesGoIntoOneEntryTheSecondFirst) {
  EXPECT_EQ(register_all({kScheme, "zunder-dev"}, registration()), "");

  auto document = parse_ini(read_file(entry()));
  ASSERT_TRUE(document.ok());
  const IniGroup* group = document.value().find_group("Desktop Entry");
  ASSERT_NE(group, nullptr);
  std::vector<std::string> mime_types;
  for (const auto& e : group->entries) {
    if (e.key == "MimeType") mime_types.push_back(e.value);
  }
  // Exactly one MimeType line may remain in the group.
  EXPECT_EQ(mime_types, std::vector<std::string>{"x-scheme-handler/zunder-dev;" + kMime});

  Commands expected = both_commands(applications());
  for (auto& command : both_commands(applications(), kEntryName, "x-scheme-handler/zunder-dev")) {
    expected.push_back(command);
  }
  EXPECT_EQ(commands(), expected);
}

// PATH holds one directory with a link to just one fake. Starting the missing command fails, and
// the error must be a single line naming that command with the system's text for ENOENT.
TEST_F(DesktopRegistrationTest, CommandThatCannotStartStopsTheRegistration) {
  struct Case {
    const char* missing;
    const char* present;
    Commands ran;
  } cases[] = {
      {"update-desktop-database", "xdg-mime", {}},
      {"xdg-mime", "update-desktop-database", {{"update-desktop-database", applications().string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    fs::remove_all(home_ / ".local");
    fs::remove(log_);
    // Removing first lets create_symlink succeed even if a link of that name is already there.
    const fs::path only = dir_ / ("only-" + std::string(c.present));
    fs::create_directories(only);
    fs::remove(only / c.present);
    fs::create_symlink(fake_commands_ / c.present, only / c.present);
    set_env("PATH", only.string());

    const std::string err = register_all({kScheme, "zunder-dev"}, registration());

    const std::string prefix = "[deep-link] scheme registration failed: ";
    ASSERT_TRUE(err.starts_with(prefix)) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.missing), std::string::npos) << err;
    EXPECT_NE(err.find(g_strerror(ENOENT)), std::string::npos) << err;
    // The failure stops everything, so the commands of the second scheme never run.
    EXPECT_EQ(commands(), c.ran) << "and the second scheme is not tried";
    EXPECT_EQ(read_file(entry()), kNewEntry) << "the entry written before stays";
  }
}

// The fakes exit with status 1. That causes no error, and all four commands still run.
TEST_F(DesktopRegistrationTest, CommandExitStatusIsNotOurConcern) {
  set_env("ZB_FAKE_COMMAND_STATUS", "1");
  EXPECT_EQ(register_all({kScheme, "zunder-dev"}, registration()), "");
  EXPECT_EQ(commands().size(), 4u);
  EXPECT_EQ(exec_of(entry()), "/opt/zunder/zunder-builder %u");
}

// Each failure gives one line made of the fixed prefix and the system's error text, and no command
// runs.
TEST_F(DesktopRegistrationTest, FileSystemFailuresAreReportedWithTheSystemsText) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> executable_error;
    std::string text;
  } cases[] = {
      {"data directory below a regular file",
       [&] {
         write_file(dir_ / "file", "x");
         // Creating directories below a regular file fails with ENOTDIR.
         set_env("XDG_DATA_HOME", (dir_ / "file/data").string());
       },
       {}, g_strerror(ENOTDIR)},
      {"entry path is a directory", [&] { fs::create_directories(entry()); }, {}, g_strerror(EISDIR)},
      {"executable not known", [] {}, "No such file or directory", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ / ".local");
    fs::remove(log_);
    // Reset first, because the first case sets XDG_DATA_HOME and the next case must not inherit
    // it.
    set_env("XDG_DATA_HOME", std::nullopt);
    c.arrange();
    const DesktopRegistration r =
        c.executable_error ? DesktopRegistration(make_error(*c.executable_error), {}, "Zunder Builder",
                                                 [] { return std::optional<std::string>(); })
                           : registration();
    EXPECT_EQ(register_all({kScheme}, r), "[deep-link] scheme registration failed: " + c.text + "\n");
    EXPECT_EQ(commands(), Commands{});
  }
  // Checked after the loop, so it applies to the last case: with no known executable, not even the
  // data directories are created.
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "without an executable nothing is made";
}

// Each path is written as the AppImage path, once into a new entry and once over the existing one.
// The entry must then parse as a single group of six keys, so no line was injected, and its Exec
// must read back as exactly {path, "%u"}.
TEST_F(DesktopRegistrationTest, ExecStartsExactlyThePathWithTheUrlWhateverThePathHolds) {
  struct Case {
    std::string path;
    // xdg-open's generic path starts the Exec value's first word as it stands in the file.
    bool first_word_as_it_stands;
  } cases[] = {
      {"/opt/zunder/zunder-builder", true},
      {"/usr/lib/zb-1.0+x_y=z,@:!^[]{}/zunder-builder", true},
      {"/tmp/\u00e9t\u00e9/zb", true},
      {"/tmp/cr\r/zb", false},
      {"/opt/My Apps/zb", false},
      {"/tmp/say \"hi\"/zb", false},
      {"/tmp/$HOME/${PATH}/zb", false},
      {"/tmp/`id`/$(id)/zb", false},
      {"/tmp/100%/zb %f %u", false},
      {"/tmp/back\\slash\\\"/zb\\", false},
      {"/tmp/line\nExec=evil\n[Desktop Entry]/zb\ttab", false},
      {"/tmp/'single' ;|&<>*?#()~/zb", false},
  };
  for (const auto& [path, first_word_as_it_stands] : cases) {
    SCOPED_TRACE(path);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start == 1 ? "new entry" : "updated entry");
      // On the second pass the entry from the first pass is kept, so the update path is exercised.
      if (start == 1) fs::remove_all(home_ / ".local");
      ASSERT_EQ(register_all({kScheme}, registration(kExe, path)), "");

      auto document = parse_ini(read_file(entry()));
      ASSERT_TRUE(document.ok());
      ASSERT_EQ(document.value().groups.size(), 1u);
      // Six is the number of keys in kNewEntry, so a path holding newlines or a group header must
      // not have added any line.
      EXPECT_EQ(document.value().groups[0].entries.size(), 6u);

      const auto exec = exec_of(entry());
      ASSERT_TRUE(exec);
      EXPECT_EQ(desktop_exec_argv(*exec), (std::vector<std::string>{path, "%u"})) << *exec;
      if (first_word_as_it_stands) {
        EXPECT_EQ(*exec, path + " %u");
      }
    }
  }
  // Both levels of escaping: one backslash in the path is four in the file.
  ASSERT_EQ(register_all({kScheme}, registration(kExe, "/a\\b")), "");
  EXPECT_EQ(exec_of(entry()), "\"/a\\\\\\\\b\" %u");
}

// The script writes each argument on its own line to a temporary file and then renames it, so the
// waiting test never reads a half-written file. The URL, which holds a space and a $, must arrive
// as one argument, unchanged.
TEST_F(DesktopRegistrationTest, GlibLaunchesTheEntryWithTheUrlAsOneArgument) {
  // GLib looks for the program before it expands "%%", so this path holds no '%'.
  const fs::path program = dir_ / "it's \"odd\" $HOME `id` \\ dir" / "zunder builder";
  const fs::path out = dir_ / "argv";
  fs::create_directories(program.parent_path());
  ASSERT_TRUE(test::write_executable_script(
                  program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + out.string() + ".tmp'\n"
                           "mv '" + out.string() + ".tmp' '" + out.string() + "'\n")
                  .ok());
  ASSERT_EQ(register_all({kScheme}, registration(program.string())), "");

  // The entry name comes from the program's file name, blank included.
  const fs::path entry_file = applications() / "zunder builder-handler.desktop";
  GObjectPtr<GDesktopAppInfo> info =
      GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_filename(entry_file.c_str()));
  ASSERT_TRUE(info) << read_file(entry_file);
  const std::string url = "app.corvane.builder://auth/callback?code=a b&state=$x";
  // A one-node list built in place, holding the URL.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GErrorOut error;
  ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info.get()), &uris, nullptr, error.out())) << error.message();
  // The launch does not wait for the program, so the test polls for its output file.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(out); }, std::chrono::seconds(30)));
  EXPECT_EQ(read_file(out), url + "\n");
}

// The desktop's own programs, as a browser hands them our callback: the real
// update-desktop-database and xdg-mime register the entry, then xdg-open (on
// its generic path) and gio open each start the program with the address.
TEST_F(DesktopRegistrationTest, RealDesktopToolsStartTheProgramWithTheCallback) {
  const std::string url = "app.corvane.builder://auth/callback?code=Zx0-_~.a%2Fb&state=AbC-123_xyz";
  struct Case {
    const char* what;
    fs::path program;
    std::vector<std::vector<std::string>> openers;
  } cases[] = {
      {"a path that needs no quotes", dir_ / "apps/zunder-builder",
       {{"/usr/bin/xdg-open"}, {"gio", "open"}}},
      // xdg-open 1.1.3 keeps the quotes of the program's word, so only GLib can start this one.
      {"a folder with a blank", dir_ / "Zunder Apps/zunder-builder", {{"gio", "open"}}},
  };
  // The original PATH is given back so that the real desktop tools are found instead of the fakes.
  set_env("PATH", env_.at("PATH").saved().value_or("/usr/bin:/bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ / ".local");
    // Clears what an earlier case's registration may have left under the home's config directory.
    fs::remove_all(home_ / ".config");
    const fs::path out = dir_ / "argv";
    fs::create_directories(c.program.parent_path());
    ASSERT_TRUE(test::write_executable_script(
                    c.program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" +
                                   out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n")
                    .ok());
    ASSERT_EQ(register_all({kScheme}, registration(c.program.string())), "");
    // The index written by update-desktop-database must map our MIME type to the entry.
    EXPECT_NE(read_file(applications() / "mimeinfo.cache").find(kMime + "=" + kEntryName), std::string::npos)
        << "update-desktop-database did not index the entry";
    // xdg-mime itself must now report the entry as the default for our MIME type.
    auto queried = test::run_command({"xdg-mime", "query", "default", kMime}, std::chrono::seconds(60));
    ASSERT_TRUE(queried.ok()) << queried.error();
    EXPECT_EQ(queried.value().out, kEntryName + "\n") << queried.value().err;

    for (const auto& opener : c.openers) {
      SCOPED_TRACE(opener.front());
      fs::remove(out);
      std::vector<std::string> argv = opener;
      argv.push_back(url);
      auto opened = test::run_command(argv, std::chrono::seconds(60));
      ASSERT_TRUE(opened.ok()) << opened.error();
      // The opener must exit with status 0; on failure its error output and the entry's text are
      // shown.
      EXPECT_EQ(opened.value().status, 0) << opened.value().err << "\n" << read_file(entry());
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(out); }, std::chrono::seconds(30)))
          << "the program was not started; " << opened.value().err;
      // The program must receive the whole callback, percent escapes and all, as a single
      // argument.
      EXPECT_EQ(read_file(out), url + "\n");
    }
  }
}

}  // namespace
}  // namespace zb

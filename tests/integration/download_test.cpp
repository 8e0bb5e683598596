/*
 * End-to-end checks of how the program handles downloads. Each test starts the program with a
 * stored bearer token so that it opens a local builder page, while a second local server of
 * another origin serves frames and attachments. Pages of either origin then ask for a download,
 * and xdotool drives GTK's save dialog by keystrokes. The tests compare the download folder with a
 * snapshot taken in SetUp after the user's own file is written. So a file written without the
 * user's choice, a file left behind by a failed download, or an overwritten user file all show up
 * as a difference.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Window title that dialog_ids and wait_for_question match exactly to tell the save dialog from
// the program's other windows.
constexpr char kDialogTitle[] = "Save File";
// Used both as the user's existing file and as the name the hostile attachment suggests, so that
// saving under the suggested name collides with the user's file.
constexpr char kUsersFile[] = "tax-return-2024.pdf";
// The explicit length keeps the bytes after the embedded NUL, which construction from a plain C
// string would cut off.
const std::string kUsersBytes = std::string("%PDF-1.7 the user's own return\n\0\x01\xff", 34);

// WebKit hangs up on a download it has cancelled only some while later (about
// 26 s with WebKitGTK 2.50), whatever the load.
constexpr auto kHangUp = 90s;

using Folder = std::map<std::string, std::string>;

// Maps each entry of `dir`, without recursing, to its whole binary contents. Comparing two Folders
// therefore catches a new name, a missing name and any change of bytes, including a partly written
// file.
Folder read_folder(const fs::path& dir) {
  Folder out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[entry.path().filename().string()] = bytes.str();
  }
  return out;
}

// Encodes `text` as a JSON string literal, which is also a valid JavaScript string literal, so
// addresses are quoted and escaped when spliced into page scripts; for example, `a"b` becomes
// `"a\"b"`.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

struct XWindow {
  std::string id;
  std::string title;
  // Stays 0 when the geometry query fails or prints no WIDTH line.
  int width = 0;
};

// The mapped X windows of `pid`, with their titles and widths.
std::vector<XWindow> program_windows(pid_t pid) {
  std::vector<XWindow> out;
  // `--name ".*"` matches any title, and the search prints one window id per line; if the search
  // itself fails, the list comes back empty.
  auto found = run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid),
                            "--name", ".*"},
                           10s);
  if (!found.ok()) return out;
  std::istringstream lines(found.value().out);
  for (std::string id; std::getline(lines, id);) {
    if (id.empty()) continue;
    XWindow window{id};
    if (auto name = run_command({"xdotool", "getwindowname", id}, 10s); name.ok()) {
      // The window name is printed with a trailing newline, which the loop below strips so that
      // titles compare equal to kDialogTitle.
      window.title = name.value().out;
      while (!window.title.empty() && window.title.back() == '\n') window.title.pop_back();
    }
    if (auto geometry = run_command({"xdotool", "getwindowgeometry", "--shell", id}, 10s); geometry.ok()) {
      const auto& text = geometry.value().out;
      // With `--shell`, the output holds lines such as `WIDTH=640`; skipping the six characters of
      // `WIDTH=` leaves atoi reading `640`.
      if (auto at = text.find("WIDTH="); at != std::string::npos) window.width = std::atoi(text.c_str() + at + 6);
    }
    out.push_back(std::move(window));
  }
  return out;
}

// Focuses the window and waits for the focus to take effect before sending keys, because xdotool
// key goes to whichever window has focus. The keys are sent 50 ms apart with held modifiers
// cleared. A failure to run either command, or a nonzero exit of the key command, becomes the
// error.
Status press(const std::string& window, const std::vector<std::string>& keys) {
  auto focused = run_command({"xdotool", "windowfocus", "--sync", window}, 10s);
  if (!focused.ok()) return std::move(focused).take_error();
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers", "--delay", "50"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto pressed = run_command(argv, 10s);
  if (!pressed.ok()) return std::move(pressed).take_error();
  if (pressed.value().status != 0) return make_error("xdotool key: " + pressed.value().err);
  return {};
}

Status type_text(const std::string& window, const std::string& text) {
  auto focused = run_command({"xdotool", "windowfocus", "--sync", window}, 10s);
  if (!focused.ok()) return std::move(focused).take_error();
  // Types character by character with 20 ms between characters, so a long path needs the larger 30
  // s allowance.
  auto typed = run_command({"xdotool", "type", "--clearmodifiers", "--delay", "20", text}, 30s);
  if (!typed.ok()) return std::move(typed).take_error();
  if (typed.value().status != 0) return make_error("xdotool type: " + typed.value().err);
  return {};
}

// How a page asks for a download, given the address of an attachment.
struct Trigger {
  // Also forms the frame's path `/frame/<name>` and the start of the parameterised test names.
  const char* name;
  // Script run in the asking document; `U` is the attachment's address.
  const char* script;
};

// HiddenFrame at index 0 and ScriptedClick at index 3 are the triggers the single-case tests pick.
// BlobDownloadLink ignores `U` and offers blob bytes under the user's file name.
constexpr Trigger kTriggers[] = {
    {"HiddenFrame",
     "const f = document.createElement('iframe'); f.hidden = true; f.src = U; "
     "document.body.append(f);"},
    {"TopNavigation", "window.top.location.href = U;"},
    {"BlobDownloadLink",
     "const a = document.createElement('a'); "
     "a.href = URL.createObjectURL(new Blob(['hostile blob'])); a.download = 'tax-return-2024.pdf'; "
     "document.body.append(a); a.click();"},
    {"ScriptedClick",
     "const a = document.createElement('a'); a.href = U; document.body.append(a); a.click();"},
};

// The program with a stored token, so it opens a local builder page; a second
// local server of another origin serves frames and attachments. The user's
// download folder holds a file of their own.
class Downloads : public ::testing::Test {
 protected:
  // Deletes any leftover credential first, then points the XDG download folder at `downloads_`
  // through a user-dirs.dirs file that start() makes visible via XDG_CONFIG_HOME. It then writes
  // the user's private file and only after that takes the `before_` snapshot, so the snapshot
  // includes that file. Finally it registers the pages and attachments the tests ask for.
  void SetUp() override {
    forget_token();
    fs::create_directories(downloads_);
    fs::create_directories(elsewhere_);
    fs::create_directories(config_ / "config");
    ASSERT_TRUE(write_text_file(config_ / "config" / "user-dirs.dirs",
                                "XDG_DOWNLOAD_DIR=\"" + downloads_.string() + "\"\n")
                    .ok());
    ASSERT_TRUE(write_text_file(downloads_ / kUsersFile, kUsersBytes).ok());
    ::chmod((downloads_ / kUsersFile).c_str(), 0600);
    before_ = read_folder(downloads_);

    builder_.reply("GET", "/", 200, "<!doctype html><title>builder</title><body><p>builder</p>",
                   "text/html; charset=utf-8");
    other_.reply("GET", "/", 200, "<!doctype html><title>elsewhere</title><body><p>elsewhere</p>",
                 "text/html; charset=utf-8");
    for (const auto& trigger : kTriggers) {
      // One page per trigger on the other origin; it fixes `U` to that origin's attachment under
      // the user's file name and then runs the trigger, so a frame always asks for the same
      // attachment.
      other_.reply("GET", std::string("/frame/") + trigger.name, 200,
                   std::string("<!doctype html><body><script>const U = ") +
                       js(other_.origin() + "/attachment/" + kUsersFile) + "; " + trigger.script +
                       "</script>",
                   "text/html; charset=utf-8");
    }
    // Same name as the user's file but different bytes, so a save that replaces it changes the
    // folder's contents.
    attachment(kUsersFile, kUsersFile, "hostile bytes");
    // The first download of the test in which a second download is refused while the dialog is
    // open.
    attachment("run-me.sh", "run-me.sh", "#!/bin/sh\necho pwned\n");
  }
  void TearDown() override {
    // Ends the program before its stored credential is deleted.
    app_.reset();
    forget_token();
  }
  // The outcome of the deletion is discarded, so there is no failure whether or not a credential
  // was stored.
  static void forget_token() { (void)credential_entry().value().delete_credential(); }

  // The served path and the suggested file name are separate, so a test can suggest names such as
  // `../../.bashrc`. The body is captured by value and lives on in the handler after this call
  // returns. Routes go to `other_` unless another server is given.
  void attachment(const std::string& path, const std::string& filename, std::string body,
                  TestHttpServer* server = nullptr) {
    (server ? *server : other_)
        .on("GET", "/attachment/" + path,
            [filename, body](const httplib::Request&, httplib::Response& res) {
              res.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
              res.set_content(body, "application/octet-stream");
            });
  }
  // An attachment whose body never ends: it reports once the program has hung
  // up on it, which a cancelled download does.
  void endless_attachment(const std::string& path, std::atomic<bool>& dropped) {
    // The provider writes one byte every 50 ms. sink.write returns false once the client has
    // closed the connection, which sets `dropped`. Its deadline lies 10 s beyond kHangUp, so a
    // test that waits kHangUp for the hang-up gives up before the server stops sending by itself.
    other_.on("GET", "/attachment/" + path, [path, &dropped](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"" + path + "\"");
      res.set_chunked_content_provider(
          "application/octet-stream", [&dropped](size_t, httplib::DataSink& sink) {
            const auto until = std::chrono::steady_clock::now() + kHangUp + 10s;
            while (std::chrono::steady_clock::now() < until) {
              if (!sink.write("x", 1)) {
                dropped = true;
                return false;
              }
              std::this_thread::sleep_for(50ms);
            }
            // Reached only at the deadline; ending the response this way leaves `dropped` false.
            return false;
          });
    });
  }

  void start() {
    // A token from the fake identity service lets the program skip sign-in and open the builder
    // origin directly.
    auto stored = credential_entry().value().set_password(identity_.issue_bearer_token());
    ASSERT_TRUE(stored.ok()) << stored.error();
    auto options = env_.options(identity_.origin(), builder_.origin());
    options.env["XDG_CONFIG_HOME"] = (config_ / "config").string();
    // GTK's own dialog, in the program, as on a desktop without a portal.
    options.env["GTK_USE_PORTAL"] = std::nullopt;
    auto started = AppProcess::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
    // Returns only once the builder page has fully loaded, so the first ask() runs in that page.
    auto shown = app_->wait_for("location.origin === " + js(builder_.origin()) +
                                " && document.readyState === 'complete'");
    ASSERT_TRUE(shown.ok()) << shown.error();
  }

  // Runs `trigger` in the builder page, or in a frame of the other origin inside it.
  void ask(const Trigger& trigger, bool from_frame, const std::string& address) {
    // With `from_frame`, the builder page adds an iframe of the other origin whose own page runs
    // the trigger, and `address` is ignored. Otherwise the trigger runs in the builder page with
    // `U` bound to `address`.
    std::string script;
    if (from_frame) {
      script = "const f = document.createElement('iframe'); f.src = " +
               js(other_.origin() + "/frame/" + trigger.name) + "; document.body.append(f);";
    } else {
      script = "const U = " + js(address) + "; " + trigger.script;
    }
    // The arrow function gives each call its own scope, so repeated `const` declarations of `U`,
    // `f` or `a` in the same page do not clash. The trailing `true` gives eval a plain JSON
    // result.
    auto ran = app_->eval("(() => { " + script + " })(); true");
    ASSERT_TRUE(ran.ok()) << ran.error();
  }

  std::vector<std::string> dialog_ids() {
    std::vector<std::string> ids;
    for (const auto& window : program_windows(app_->pid()))
      if (window.title == kDialogTitle) ids.push_back(window.id);
    return ids;
  }
  // Polls every 100 ms for up to 30 s. The assignment inside the predicate keeps the last list
  // seen, and a second open dialog counts as an error.
  Result<std::string> wait_for_dialog() {
    std::vector<std::string> ids;
    if (!wait_until([&] { return !(ids = dialog_ids()).empty(); }, 30s, 100ms))
      return make_error("no \"Save File\" dialog appeared: " + app_->describe());
    if (ids.size() != 1) return make_error("more than one dialog is open");
    return ids.front();
  }
  size_t dialogs() { return dialog_ids().size(); }
  void wait_for_no_dialog() {
    ASSERT_TRUE(wait_until([&] { return dialogs() == 0; }, 30s, 100ms)) << app_->describe();
  }
  // The window of the program that is neither its main window nor the save dialog.
  Result<std::string> wait_for_question() {
    std::vector<std::string> ids;
    auto others = [&] {
      ids.clear();
      for (const auto& window : program_windows(app_->pid()))
        if (window.width > 1 && window.title != kDialogTitle && window.title != "Zunder Builder")
          ids.push_back(window.id);
      return !ids.empty();
    };
    if (!wait_until(others, 30s, 100ms)) return make_error("no question about replacing appeared");
    return ids.front();
  }

  // Members are initialised in declaration order: `home_` comes before the paths built from it,
  // and `app_`, declared last, is destroyed first, ending the program before the servers and the
  // temporary folder go away.
  FakeIdentityService identity_;
  TestHttpServer builder_;
  TestHttpServer other_;
  AppEnvironment env_;
  TempDir home_{"zb-downloads"};
  fs::path config_ = home_.path();
  fs::path downloads_ = home_ / "Downloads";
  fs::path elsewhere_ = home_ / "elsewhere";
  // Snapshot of the download folder taken in SetUp; any test that ends with nothing saved expects
  // the folder to equal it.
  Folder before_;
  std::unique_ptr<AppProcess> app_;
};

struct TriggerCase {
  Trigger trigger;
  bool from_frame;
};

// gtest uses this to show a readable parameter in failure messages.
void PrintTo(const TriggerCase& c, std::ostream* out) {
  *out << c.trigger.name << (c.from_frame ? " from a frame of another origin" : " from the builder");
}

class EveryTrigger : public Downloads, public ::testing::WithParamInterface<TriggerCase> {};

// Runs once for each of the eight trigger cases.
TEST_P(EveryTrigger, AsksFirstAndWritesNothingUnlessTheUserChooses) {
  start();
  const auto& [trigger, from_frame] = GetParam();
  ask(trigger, from_frame, other_.origin() + "/attachment/" + kUsersFile);

  auto dialog = wait_for_dialog();
  // Checked before the dialog's outcome is asserted, so a write that happened without asking is
  // reported even when no dialog appears.
  EXPECT_EQ(read_folder(downloads_), before_);
  ASSERT_TRUE(dialog.ok()) << dialog.error();

  ASSERT_TRUE(press(dialog.value(), {"Escape"}).ok());
  wait_for_no_dialog();
  // One more turn of the page after the dialog has gone.
  ASSERT_TRUE(app_->eval("1").ok());
  EXPECT_EQ(read_folder(downloads_), before_);
  EXPECT_TRUE(fs::is_empty(elsewhere_));
  EXPECT_EQ(dialogs(), 0u);
}

// Four triggers, each from the builder and from a frame, give eight cases.
std::vector<TriggerCase> trigger_cases() {
  std::vector<TriggerCase> out;
  for (const auto& trigger : kTriggers) {
    out.push_back({trigger, false});
    out.push_back({trigger, true});
  }
  return out;
}

// The empty prefix and the generator give names such as `HiddenFrameFromTheBuilder`, using only
// characters gtest accepts in test names.
INSTANTIATE_TEST_SUITE_P(, EveryTrigger, ::testing::ValuesIn(trigger_cases()),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) {
                           return std::string(info.param.trigger.name) +
                                  (info.param.from_frame ? "FromAFrameOfAnotherOrigin" : "FromTheBuilder");
                         });

TEST_F(Downloads, TheDialogOpensInTheDownloadFolderWithASafeNameAndSavesTheExactBytes) {
  constexpr char kBytes[] = "binary\0\r\n\xff\xfe end";
  // `sizeof kBytes - 1` drops only the terminating NUL, keeping the embedded NUL, CR LF and high
  // bytes.
  const std::string bytes(kBytes, sizeof kBytes - 1);
  // Return accepts the suggested name in the download folder; the expected result below is a
  // single new entry `bashrc`, so both the path steps and the leading dot must be gone from the
  // saved name.
  attachment("dotted", "../../.bashrc", bytes);
  start();
  ask(kTriggers[0], false, other_.origin() + "/attachment/dotted");
  auto dialog = wait_for_dialog();
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  ASSERT_TRUE(press(dialog.value(), {"Return"}).ok());
  wait_for_no_dialog();

  auto expected = before_;
  expected["bashrc"] = bytes;
  // Polls, because the write can finish after the dialog has closed; the whole folder must match,
  // so any stray extra file fails the check.
  EXPECT_TRUE(wait_until([&] { return read_folder(downloads_) == expected; }, 30s))
      << read_folder(downloads_).size() << " files";
}

TEST_F(Downloads, TheFileGoesWhereTheUserTypedIt) {
  const std::string bytes = "col1,col2\n1,2\n";
  attachment("report", "report.csv", bytes);
  start();
  ask(kTriggers[3], false, other_.origin() + "/attachment/report");
  auto dialog = wait_for_dialog();
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  const fs::path chosen = elsewhere_ / "chosen.csv";
  // Selects whatever the name field holds, so the typed absolute path replaces it instead of being
  // appended.
  ASSERT_TRUE(press(dialog.value(), {"ctrl+a"}).ok());
  ASSERT_TRUE(type_text(dialog.value(), chosen.string()).ok());
  ASSERT_TRUE(press(dialog.value(), {"Return"}).ok());
  wait_for_no_dialog();

  EXPECT_TRUE(wait_until([&] { return read_folder(elsewhere_) == Folder{{"chosen.csv", bytes}}; }, 30s))
      << read_folder(elsewhere_).size() << " files in the chosen folder";
  EXPECT_EQ(read_folder(downloads_), before_);
}

TEST_F(Downloads, ReplacingAFileIsAskedAndDecliningKeepsIt) {
  start();
  ask(kTriggers[0], false, other_.origin() + "/attachment/" + kUsersFile);
  auto dialog = wait_for_dialog();
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  // Accepting the suggested name, which already exists, must bring up a question instead of
  // writing.
  ASSERT_TRUE(press(dialog.value(), {"Return"}).ok());
  auto question = wait_for_question();
  ASSERT_TRUE(question.ok()) << question.error();
  EXPECT_EQ(read_folder(downloads_), before_);

  // Declining the question leaves the save dialog open.
  ASSERT_TRUE(press(question.value(), {"Escape"}).ok());
  // Back in the save dialog, which the user then closes.
  ASSERT_TRUE(press(dialog.value(), {"Escape"}).ok());
  wait_for_no_dialog();
  ASSERT_TRUE(app_->eval("1").ok());
  EXPECT_EQ(read_folder(downloads_), before_);
  struct stat st {};
  ASSERT_EQ(::stat((downloads_ / kUsersFile).c_str(), &st), 0);
  // The user's file keeps its private mode as well as its bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Downloads, AcceptingTheReplacementWritesTheNewBytes) {
  start();
  ask(kTriggers[3], false, other_.origin() + "/attachment/" + kUsersFile);
  auto dialog = wait_for_dialog();
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  ASSERT_TRUE(press(dialog.value(), {"Return"}).ok());
  auto question = wait_for_question();
  ASSERT_TRUE(question.ok()) << question.error();
  // Answers the replacement question with the alt+r shortcut; afterwards the folder must hold
  // exactly the user's file name with the attachment's bytes.
  ASSERT_TRUE(press(question.value(), {"alt+r"}).ok());
  wait_for_no_dialog();

  EXPECT_TRUE(wait_until(
      [&] { return read_folder(downloads_) == Folder{{kUsersFile, "hostile bytes"}}; }, 30s))
      << read_folder(downloads_).size() << " files";
  // The user's file was private, and so is what replaced it.
  struct stat st {};
  ASSERT_EQ(::stat((downloads_ / kUsersFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The server hangs up half-way through the body.
void broken_attachment(TestHttpServer& server, const std::string& path, const std::string& filename,
                       std::atomic<bool>& go_on) {
  server.on("GET", "/attachment/" + path, [filename, &go_on](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    res.set_content_provider(100000, "application/octet-stream",
                             [&go_on](size_t offset, size_t, httplib::DataSink& sink) {
                               // The temporary string lives until the end of this full expression,
                               // so its data stays valid for the write call.
                               if (offset == 0) return sink.write(std::string(1000, 'p').data(), 1000);
                               wait_until([&] { return go_on.load(); }, 60s);
                               return false;
                             });
  });
}

// Each pass starts its own program, and the second start replaces `app_`. In the replacing pass,
// the folder must still gain an entry while the download runs, so the partial data goes under a
// name other than the user's file. After the hang-up the folder must return to `before_`, and
// ending the program must not change it either.
TEST_F(Downloads, AFailedDownloadLeavesNothingBehindAndKeepsAFileItWasToReplace) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing the user's file" : "to a new name");
    std::atomic<bool> go_on{false};
    const std::string path = replacing ? "broken-replace" : "broken-new";
    broken_attachment(other_, path, replacing ? kUsersFile : "broken.bin", go_on);
    start();
    ask(kTriggers[0], false, other_.origin() + "/attachment/" + path);
    auto dialog = wait_for_dialog();
    ASSERT_TRUE(dialog.ok()) << dialog.error();
    ASSERT_TRUE(press(dialog.value(), {"Return"}).ok());
    if (replacing) {
      auto question = wait_for_question();
      ASSERT_TRUE(question.ok()) << question.error();
      ASSERT_TRUE(press(question.value(), {"alt+r"}).ok());
    }
    wait_for_no_dialog();
    // The download is under way once its file exists; then the server hangs up.
    EXPECT_TRUE(wait_until([&] { return read_folder(downloads_).size() > before_.size(); }, 30s));
    go_on = true;
    EXPECT_TRUE(wait_until([&] { return read_folder(downloads_) == before_; }, 30s))
        << read_folder(downloads_).size() << " files";
    // Ending the program must not bring back a partial file or remove the user's.
    app_.reset();
    EXPECT_EQ(read_folder(downloads_), before_);
  }
}

// The first request, for run-me.sh, opens a dialog; while it is open, the second request, for an
// endless body, must be hung up within kHangUp and no second dialog may appear.
TEST_F(Downloads, ADownloadAskedForWhileTheDialogIsOpenIsRefusedWithoutASecondDialog) {
  std::atomic<bool> dropped{false};
  endless_attachment("second.bin", dropped);
  start();
  ask(kTriggers[0], false, other_.origin() + "/attachment/run-me.sh");
  auto dialog = wait_for_dialog();
  ASSERT_TRUE(dialog.ok()) << dialog.error();

  ask(kTriggers[0], false, other_.origin() + "/attachment/second.bin");
  // Ensures that the second request actually reached the server, so that `dropped` turning true
  // means the program hung up on it.
  ASSERT_TRUE(other_.wait_for("/attachment/second.bin", 1, 30s));
  EXPECT_TRUE(wait_until([&] { return dropped.load(); }, kHangUp)) << "the second download went on";
  EXPECT_EQ(dialogs(), 1u);

  ASSERT_TRUE(press(dialog.value(), {"Escape"}).ok());
  wait_for_no_dialog();
  ASSERT_TRUE(app_->eval("1").ok());
  EXPECT_EQ(read_folder(downloads_), before_);
}

TEST_F(Downloads, APageOfAnotherSiteInTheWindowCannotDownload) {
  std::atomic<bool> dropped{false};
  endless_attachment("from-elsewhere.bin", dropped);
  start();
  // Navigates the main window itself to the other origin, so the ask() below runs in that page
  // instead of the builder page.
  ASSERT_TRUE(app_->eval("location.href = " + js(other_.origin() + "/") + "; true").ok());
  auto moved = app_->wait_for("location.origin === " + js(other_.origin()) +
                              " && document.readyState === 'complete'");
  ASSERT_TRUE(moved.ok()) << moved.error();

  ask(kTriggers[0], false, other_.origin() + "/attachment/from-elsewhere.bin");
  ASSERT_TRUE(other_.wait_for("/attachment/from-elsewhere.bin", 1, 30s));
  // The program must hang up on the download with no dialog and no file.
  EXPECT_TRUE(wait_until([&] { return dropped.load(); }, kHangUp)) << "the download went on";
  EXPECT_EQ(dialogs(), 0u);
  EXPECT_EQ(read_folder(downloads_), before_);
}

}  // namespace
}  // namespace zb::test

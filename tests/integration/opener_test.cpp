/*
 * Tests open_url_in_browser against a fake opener linked into a temporary PATH folder under the
 * names of desktop handlers. Each test installs only the handlers it wants, so PATH alone decides
 * which the opener can find. The fake records each call's name and arguments in the argv log and
 * the address in the calls log. parse_argv_log turns that log back into calls, and wait_for_calls
 * polls it, because the opener returns before its handler has run.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/glib_ptr.h"
#include "base/opener.h"
#include "support/scoped_env.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

const fs::path kFakeOpener = fs::path(ZB_TEST_DIR) / "support" / "fake_opener" / "xdg-open";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// One handler call as the stand-in recorded it: its name, then its arguments.
using Call = std::vector<std::string>;

// Each field ends with a NUL, and each call ends with a NUL followed by a newline. The list starts
// with one empty call, every finished call opens the next, and pop_back drops the one left open.
// So "a\0b\0\n" gives {{"a","b"}}, an empty log gives no calls, and a half-written "a\0" also
// gives none.
std::vector<Call> parse_argv_log(const std::string& log) {
  std::vector<Call> calls(1);
  std::string field;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\0') {
      calls.back().push_back(field);
      field.clear();
      if (i + 1 < log.size() && log[i + 1] == '\n') {
        ++i;
        calls.emplace_back();
      }
    } else {
      field += log[i];
    }
  }
  calls.pop_back();
  return calls;
}

// A PATH of one temporary folder holding the stand-in under the given names,
// and the stand-in's logs. The real PATH comes back afterwards.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(take_string(g_dir_make_tmp("zb-opener-XXXXXX", nullptr)));
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ / "bin";
    fs::create_directory(bin_);
    // PATH holds only bin_, so with nothing installed no handler can be found, as
    // NoHandlerGivesTheLastFailure needs.
    path_.set(bin_.string());
    opener_log_.set((dir_ / "calls.log").string());
    opener_argv_log_.set((dir_ / "argv.log").string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A symlink keeps the name the fake is run under, which it records as the call's first field.
  void install_handler(const std::string& name) { fs::create_symlink(kFakeOpener, bin_ / name); }

  // The opener does not wait for its handler, so neither can the test at once.
  std::vector<Call> wait_for_calls(size_t count) {
    // After 20 s the calls read so far are returned, so the caller's size assertion reports the
    // shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<Call> calls;
    while (std::chrono::steady_clock::now() < deadline) {
      calls = parse_argv_log(read_file(dir_ / "argv.log"));
      if (calls.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return calls;
  }

  fs::path dir_;
  fs::path bin_;
  test::ScopedEnv path_{"PATH"};
  test::ScopedEnv opener_log_{"ZB_FAKE_OPENER_LOG"};
  test::ScopedEnv opener_argv_log_{"ZB_FAKE_OPENER_ARGV_LOG"};
};

TEST_F(OpenerTest, AddressReachesTheHandlerAsOneUnchangedArgument) {
  install_handler("xdg-open");
  install_handler("gio");
  const std::string marker = (dir_ / "shell-ran").string();
  // The address holds quotes, ;, $(), backticks, a pipe, a redirect and a glob; any shell reading
  // it would run touch and create the marker.
  const std::string address = "https://id.test/native/authorize?a=1&b=\"two words\" 'q';echo $(touch " +
                              marker + ") `touch " + marker + "` |x>y *";

  ASSERT_TRUE(open_url_in_browser(address));
  const auto calls = wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // gio is installed too, so this also shows xdg-open is tried first.
  EXPECT_EQ(calls[0], (Call{"xdg-open", address}));
  EXPECT_EQ(read_file(dir_ / "calls.log"), address + "\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OpenerTest, FallsBackInOrderToTheFirstHandlerThatStarts) {
  struct Case {
    std::vector<std::string> installed;
    Call expected;
  } cases[] = {
      {{"gio", "gnome-open", "kde-open"}, {"gio", "open", "https://a.test/"}},
      {{"gnome-open", "kde-open"}, {"gnome-open", "https://a.test/"}},
      {{"kde-open"}, {"kde-open", "https://a.test/"}},
  };
  // Each case drops the handler the previous case called, showing the order xdg-open, gio,
  // gnome-open, kde-open; gio alone takes "open" before the address.
  for (const auto& c : cases) {
    for (const auto& name : c.installed) install_handler(name);
    ASSERT_TRUE(open_url_in_browser("https://a.test/")) << c.installed.front();
    const auto calls = wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u) << c.installed.front();
    EXPECT_EQ(calls[0], c.expected);
    for (const auto& name : c.installed) fs::remove(bin_ / name);
    // A fresh log lets the next case's wait_for_calls see only its own call.
    fs::remove(dir_ / "argv.log");
  }
}

TEST_F(OpenerTest, LeavesNoChildBehind) {
  install_handler("xdg-open");
  ASSERT_TRUE(open_url_in_browser("https://a.test/"));
  // The handler runs as a grandchild; a direct child would still be running
  // or wait here as a zombie.
  int status = 0;
  errno = 0;
  // With WNOHANG, waitpid fails with ECHILD only when no child exists at all, running or zombie.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(wait_for_calls(1).size(), 1u);
}

TEST_F(OpenerTest, NoHandlerGivesTheLastFailure) {
  auto opened = open_url_in_browser("https://a.test/");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("failed to open url: ")) << opened.error();
  // kde-open in the message marks it as the last handler tried.
  EXPECT_NE(opened.error().find("kde-open"), std::string::npos) << opened.error();
  EXPECT_FALSE(fs::exists(dir_ / "argv.log"));
}

TEST_F(OpenerTest, HandlerThatCannotBeExecutedCountsAsNotStarted) {
  // Present but not executable: exec fails, so the next handler gets the address.
  std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\n";
  install_handler("gio");
  ASSERT_TRUE(open_url_in_browser("https://a.test/"));
  const auto calls = wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Call{"gio", "open", "https://a.test/"}));
}

TEST_F(OpenerTest, AddressWithANulByteIsRefused) {
  install_handler("xdg-open");
  // 15 characters, the NUL, then 18 make 34; the explicit length keeps the second address, which a
  // C string would cut off at the NUL.
  auto opened = open_url_in_browser(std::string("https://a.test/\0https://evil.test/", 34));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "failed to open url: the address contains a NUL byte");
}

}  // namespace
}  // namespace zb

// The README's two set-up commands in either order: the test command's build
// has every suite even where the app command configured one without tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/desktop_tools.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

TEST(BuildFolders, TestCommandConfiguresEverySuiteAfterTheAppCommand) {
  TempDir scratch("zb-build-folders");
  const std::string build = (scratch / "build").string();
  const std::string script = std::string(ZB_SOURCE_DIR) + "/scripts/build-folders.sh";

  // Both into one folder, the harder case: the app command's cached settings
  // are there when the test command configures.
  auto configured = run_command(
      {"bash", "-c", "set -e; source \"$0\"; zb_configure_app \"$1\"; zb_configure_tests \"$1\"",
       script, build},
      40s);
  ASSERT_TRUE(configured.ok()) << configured.error();
  ASSERT_EQ(configured.value().status, 0) << configured.value().err;

  auto listed = run_command({"ctest", "--test-dir", build, "-N"}, 15s);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.value().status, 0) << listed.value().err;
  const std::string& list = listed.value().out;

  // Not built yet, each test program stands in the list as <name>_NOT_BUILT;
  // its label comes with the cases it lists once built.
  for (const char* suite : {"unit", "integration", "e2e"}) {
    std::string missing;
    size_t programs = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(ZB_TEST_DIR) + "/" + suite)) {
      const std::string file = entry.path().filename().string();
      if (!file.ends_with("_test.cpp")) continue;
      ++programs;
      const std::string name = file.substr(0, file.size() - 4);
      if (list.find(": " + name + "_NOT_BUILT\n") == std::string::npos) missing += " " + name;
    }
    EXPECT_GT(programs, 0u) << suite;
    EXPECT_EQ(missing, "") << suite << " tests missing from the test build:\n" << last_lines(list);
  }
}

}  // namespace
}  // namespace zb::test

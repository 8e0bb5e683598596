// The README's two set-up commands in either order: the test command's builds
// (the main one and the sanitizers') have every suite even where the app
// command configured one without tests, and a build whose suites have not run
// fails the label check.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/desktop_tools.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// One configuration of the test command each: its own test, since each
// configures twice.
struct Build {
  const char* name;
  const char* configure_args;
};

void PrintTo(const Build& build, std::ostream* out) { *out << build.name; }

class BuildFolders : public ::testing::TestWithParam<Build> {};

TEST_P(BuildFolders, TestCommandConfiguresEverySuiteAfterTheAppCommand) {
  const std::string script = std::string(ZB_SOURCE_DIR) + "/scripts/build-folders.sh";
  const Build& c = GetParam();
  TempDir scratch("zb-build-folders");
  const std::string build = (scratch / "build").string();

  // Both into one folder, the harder case: the app command's cached settings
  // are there when the test command configures.
  auto configured = run_command({"bash", "-c",
                                 "set -e; source \"$0\"; zb_configure_app \"$1\"; "
                                 "zb_configure_tests \"$1\" $2",
                                 script, build, c.configure_args},
                                240s);
  ASSERT_TRUE(configured.ok()) << configured.error();
  ASSERT_EQ(configured.value().status, 0) << configured.value().err;

  auto listed = run_command({"ctest", "--test-dir", build, "-N"}, 60s);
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

  // Before its programs are built no test has a label, so the check fails.
  auto checked = run_command(
      {"bash", "-c", "source \"$0\"; zb_check_labels \"$1\" unit integration", script, build}, 60s);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_NE(checked.value().status, 0);
  EXPECT_EQ(checked.value().err, build + " has no tests labelled unit\n" + build +
                                     " has no tests labelled integration\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, BuildFolders,
                         ::testing::Values(Build{"Main", ""}, Build{"ASan", "-DZB_SANITIZE=address"},
                                           Build{"TSan", "-DZB_SANITIZE=thread"}),
                         [](const ::testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zb::test

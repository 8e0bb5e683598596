// A library preloaded into the program comes first for everything the program
// loads, its module and WebKit's tree included, as the platform promises: a
// replacement allocator serves the whole process, and a shim sees the
// module's own calls. GTK stands in the global scope before it is first
// called, so that wrappers of GTK and GDK find the real functions and GTK
// modules built without GTK find it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStatus[] = "document.getElementById('status').textContent";

// A sanitizer's run-time must be the first library of the process; a preload
// would stand before it.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Debian's jemalloc, wherever the architecture puts it.
std::string jemalloc_library() {
  auto listed = run_command({"dpkg", "-L", "libjemalloc2"}, 30s);
  if (!listed.ok() || listed.value().status != 0) return {};
  std::istringstream lines(listed.value().out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 17 && line.compare(line.size() - 17, 17, "/libjemalloc.so.2") == 0) return line;
  }
  return {};
}

bool maps_file(pid_t pid, const std::string& name) {
  auto maps = read_text_file("/proc/" + std::to_string(pid) + "/maps");
  return maps.ok() && maps.value().find(name) != std::string::npos;
}

class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized()) GTEST_SKIP() << "a preload cannot come before the sanitizer's run-time";
    forget_token();
  }
  void TearDown() override {
    app_.reset();
    forget_token();
  }
  static void forget_token() { (void)credential_entry().value().delete_credential(); }

  AppOptions options(const EnvChanges& extra) const {
    auto options = env_.options(identity_.origin(), builder_.origin());
    for (auto& [name, value] : extra) options.env[name] = value;
    return options;
  }
  void start(const std::string& preload, EnvChanges extra = {}) {
    extra["LD_PRELOAD"] = preload;
    auto started = AppProcess::start(options(extra));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
  }

  AppEnvironment env_;
  FakeIdentityService identity_;
  FakeBuilderPage builder_;
  std::unique_ptr<AppProcess> app_;
};

// Memory that the preloaded allocator hands out is freed by whichever library
// got it, so every library must take both from it.
TEST_F(Preload, UnderAReplacementAllocatorTheProgramShowsItsPagesAndStaysUp) {
  const std::string jemalloc = jemalloc_library();
  ASSERT_FALSE(jemalloc.empty()) << "libjemalloc2 is one of the test packages";

  // Signed out: the start page.
  ASSERT_NO_FATAL_FAILURE(start(jemalloc));
  auto status = app_->wait_for(std::string(kStatus) + " === 'Not signed in.'");
  ASSERT_TRUE(status.ok()) << status.error() << "\n" << app_->describe();
  EXPECT_TRUE(maps_file(app_->pid(), "libjemalloc.so.2"));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(app_->running()) << app_->describe();
  app_.reset();

  // Signed in: the credential store, the HTTP client with libcurl's tree, and the builder page.
  const std::string bearer = identity_.issue_bearer_token();
  ASSERT_TRUE(credential_entry().value().set_password(bearer).ok());
  ASSERT_NO_FATAL_FAILURE(start(jemalloc));
  ASSERT_TRUE(wait_until([&] { return !builder_.reports().empty(); }, 30s)) << app_->describe();
  auto href = app_->wait_for("location.origin === " + nlohmann::json(builder_.origin()).dump());
  ASSERT_TRUE(href.ok()) << href.error() << "\n" << app_->describe();
  EXPECT_TRUE(maps_file(app_->pid(), "zunder-builder-http.so"));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(app_->running()) << app_->describe();
}

// The start page's first command makes the module take and release the page's
// JavaScriptCore context and values; a shim of g_object_unref sees those calls.
TEST_F(Preload, AShimOfGObjectSeesTheModulesReleasesOfJavaScriptCoreObjects) {
  TempDir dir("zb-preload");
  const auto count_file = dir / "released";
  ASSERT_NO_FATAL_FAILURE(start(ZB_COUNT_UNREF_PRELOAD, {{"ZB_COUNT_UNREF_FILE", count_file.string()}}));
  auto status = app_->wait_for(std::string(kStatus) + " === 'Not signed in.'");
  ASSERT_TRUE(status.ok()) << status.error() << "\n" << app_->describe();
  std::string count;
  EXPECT_TRUE(wait_until([&] {
    auto text = read_text_file(count_file);
    count = text.ok() ? text.value() : text.error();
    return text.ok() && std::atol(count.c_str()) > 0;
  }, 10s)) << "released by the module, as the shim saw it: " << count;
  EXPECT_TRUE(app_->running()) << app_->describe();
}

// Code that hooks into GTK from outside: a preloaded wrapper that finds the
// real function through RTLD_NEXT, and a GTK module that finds GTK in the
// program. Each writes "PID CALL" to ZB_PRELOAD_LOG.
struct GtkHook {
  const char* name;
  const char* variable;  // LD_PRELOAD or GTK_MODULES
  const char* library;
  const char* call;
};

void PrintTo(const GtkHook& hook, std::ostream* out) { *out << hook.name; }

class HookedGtk : public Preload, public ::testing::WithParamInterface<GtkHook> {
 protected:
  void SetUp() override {
    // A GTK module built with the sanitizer needs its run-time in every
    // process that loads GTK, WebKit's helpers too, which do not have it.
    if (sanitized())
      GTEST_SKIP() << (std::string(GetParam().variable) == "LD_PRELOAD"
                           ? "a preload cannot come before the sanitizer's run-time"
                           : "WebKit's helper processes lack the sanitizer's run-time the module needs");
    forget_token();
  }

  bool logged(pid_t pid) const {
    auto text = read_text_file(log_);
    if (!text.ok()) return false;
    std::istringstream lines(text.value());
    const std::string expected = std::to_string(pid) + " " + GetParam().call;
    for (std::string line; std::getline(lines, line);)
      if (line == expected) return true;
    return false;
  }
  std::string log_text() const {
    auto text = read_text_file(log_);
    return text.ok() ? text.value() : text.error();
  }

  TempDir dir_{"zb-gtk-hook"};
  std::filesystem::path log_ = dir_ / "calls";
};

TEST_P(HookedGtk, IsReachedByTheFirstInstanceAndByALaterLaunchThatExitsWithZero) {
  const EnvChanges hooked = {{GetParam().variable, GetParam().library},
                             {"ZB_PRELOAD_LOG", log_.string()}};
  auto first = AppProcess::start(options(hooked));
  ASSERT_TRUE(first.ok()) << first.error();
  app_ = std::move(first).value();
  auto status = app_->wait_for(std::string(kStatus) + " === 'Not signed in.'");
  ASSERT_TRUE(status.ok()) << status.error() << "\n" << app_->describe() << "\n" << log_text();
  EXPECT_TRUE(logged(app_->pid())) << log_text();

  auto later = AppProcess::start(options(hooked));
  ASSERT_TRUE(later.ok()) << later.error();
  const auto exit_status = later.value()->wait_exit(30s);
  ASSERT_TRUE(exit_status.has_value()) << later.value()->describe();
  EXPECT_EQ(*exit_status, 0) << later.value()->describe() << "\n" << log_text();
  EXPECT_EQ(later.value()->stderr_text(), "");
  EXPECT_TRUE(logged(later.value()->pid())) << log_text();
  EXPECT_TRUE(app_->running()) << app_->describe();
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, HookedGtk,
    ::testing::Values(
        GtkHook{"WrapperOfAGdkFunctionThatGtkInitCalls", "LD_PRELOAD",
                ZB_WRAP_GDK_DISPLAY_MANAGER_PRELOAD, "gdk_display_manager_get"},
        GtkHook{"WrapperOfGtkInit", "LD_PRELOAD", ZB_WRAP_GTK_INIT_PRELOAD, "gtk_init_with_args"},
        GtkHook{"GtkModuleWithoutGtkAsNeeded", "GTK_MODULES", ZB_GTK_MODULE_WITHOUT_GTK,
                "gtk_module_init under GTK 3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zb::test

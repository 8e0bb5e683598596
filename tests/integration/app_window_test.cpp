/*
 * Integration tests that start the built program and check its main window from outside and from
 * inside the page. The fixture launches one AppProcess per test and waits until the start page has
 * an h1. Tests then read the window's geometry, name and icon with xdotool and xprop, and run
 * JavaScript in the page through eval and wait_for to read the DOM, fetch the app's own paths and
 * probe the content security policy. Two plain tests start the program where it cannot come up,
 * once without a display and once without the module beside the executable, and expect a nonzero
 * exit and a message on stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// Gives the command ten seconds and returns its standard output, or the error text when it could
// not run. A failed run then fails the string checks that follow, and its reason shows in their
// messages.
std::string command_output(const std::vector<std::string>& argv) {
  auto out = run_command(argv, std::chrono::seconds(10));
  return out.ok() ? out.value().out : out.error();
}

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only one origin is given, a fixed local address, and these tests start no fake identity
    // service.
    auto started = AppProcess::start(env_.options("http://127.0.0.1:9"));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
    // Every test reads the window or the page, so the start page must have rendered its heading
    // first; describe() goes into the failure message if it never does.
    ASSERT_TRUE(app_->wait_for("document.querySelector('h1') !== null").ok()) << app_->describe();
  }
  AppEnvironment env_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(AppWindow, OpensMainAt1280By800WithTheTitle) {
  auto id = app_->window_id();
  ASSERT_TRUE(id.ok()) << id.error();
  const std::string geometry =
      command_output({"xdotool", "getwindowgeometry", "--shell", std::to_string(id.value())});
  EXPECT_NE(geometry.find("WIDTH=1280"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("HEIGHT=800"), std::string::npos) << geometry;
  const std::string name = command_output({"xdotool", "getwindowname", std::to_string(id.value())});
  // xdotool prints the name followed by a newline, hence the trailing \n in the expected value.
  EXPECT_EQ(name, "Zunder Builder\n");
}

TEST_F(AppWindow, CarriesTheLogoAsIts32By32Icon) {
  auto id = app_->window_id();
  ASSERT_TRUE(id.ok()) << id.error();
  const std::string icon =
      command_output({"xprop", "-id", std::to_string(id.value()), "_NET_WM_ICON"});
  // xprop draws the icon it finds, headed by its size.
  EXPECT_NE(icon.find("Icon (32 x 32):"), std::string::npos) << icon.substr(0, 200);
}

TEST_F(AppWindow, ShowsTheEmbeddedStartPage) {
  // A single eval builds one object from the live DOM, so all fields are read at the same moment;
  // !! turns the logo element into a boolean.
  auto page = app_->eval(R"(({
    href: location.href,
    title: document.title,
    h1: document.querySelector('h1').textContent,
    tagline: document.querySelector('.tagline').textContent,
    signInHidden: document.getElementById('sign-in').hidden,
    signInText: document.getElementById('sign-in').textContent,
    signOutHidden: document.getElementById('sign-out').hidden,
    logo: !!document.querySelector('svg.logo'),
  }))");
  ASSERT_TRUE(page.ok()) << page.error();
  const auto& p = page.value();
  EXPECT_EQ(p["href"], "zunder://localhost/index.html");
  EXPECT_EQ(p["title"], "Zunder Builder");
  EXPECT_EQ(p["h1"], "Zunder Builder");
  EXPECT_EQ(p["tagline"], "Build and ship apps with the hosted ZunderSDK builder.");
  EXPECT_EQ(p["signInHidden"], false);
  EXPECT_EQ(p["signInText"], "Sign in");
  EXPECT_EQ(p["signOutHidden"], true);
  EXPECT_EQ(p["logo"], true);

  // The document as served starts with an empty status line; by now the page
  // has asked whether anyone is signed in and shows the answer.
  auto served = app_->eval(R"(fetch('/index.html').then(r => r.text()).then(t => {
    const d = new DOMParser().parseFromString(t, 'text/html');
    return d.getElementById('status').textContent; }))");
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(served.value(), "");
  // The expression yields the status text itself; an empty string is falsy, so the call returns
  // only once the page has written its answer, and that text is compared.
  auto status = app_->wait_for("document.getElementById('status').textContent");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value(), "Not signed in.");
}

TEST_F(AppWindow, ServesEveryUnknownPathAsTheStartPageUnderItsPolicy) {
  // Both fetches are made from the start page through the app's own scheme; the first path matches
  // nothing, the second looks like a built asset.
  auto answer = app_->eval(R"(Promise.all(['/no/such/page', '/assets/index-D3mGpaDu.js'].map(p =>
      fetch(p).then(r => ({ status: r.status, csp: r.headers.get('content-security-policy'),
                            start: r.headers.get('content-type') })))))");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto& unknown = answer.value()[0];
  EXPECT_EQ(unknown["status"], 200);
  ASSERT_TRUE(unknown["csp"].is_string());
  const std::string csp = unknown["csp"];
  // A sha256 digest is 32 bytes, which base64 writes as 43 characters plus one '=' of padding, so
  // the pattern admits exactly one hashed script next to 'self'.
  EXPECT_TRUE(std::regex_search(csp, std::regex("script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='"))) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
  // The asset path comes back without any policy header, unlike the unknown path.
  EXPECT_TRUE(answer.value()[1]["csp"].is_null());

  // The policy holds: an inline script the page did not bring is refused.
  auto inline_ran = app_->eval(R"(new Promise(done => {
      window.__inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.appendChild(s);
      setTimeout(() => done(window.__inlineRan), 200); }))");
  ASSERT_TRUE(inline_ran.ok()) << inline_ran.error();
  EXPECT_EQ(inline_ran.value(), false);
}

TEST(AppStart, WithoutADisplayEndsWithTheGtkMessage) {
  AppEnvironment env;
  auto options = env.options();
  // With both display variables cleared there is no display to open, and expects_abort marks the
  // process as one that is meant to end here.
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.expects_abort = true;
  auto started = AppProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  // wait_exit gives no value if the process has not ended within 30 s; an exit status is required
  // and must be nonzero.
  auto status = started.value()->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(started.value()->stderr_text().find("Failed to initialize gtk backend!"), std::string::npos)
      << started.value()->stderr_text();
}

// The program is the executable and the module beside it. A copy without its
// module must say so and fail, not come up half.
TEST(AppStart, WithoutItsModuleEndsWithTheLoaderMessage) {
  AppEnvironment env;
  // Only the executable is copied into a fresh subdirectory, so nothing beside it provides
  // zunder-builder-app.so.
  const auto lone = env.dir() / "lone" / "zunder-builder";
  std::filesystem::create_directories(lone.parent_path());
  std::filesystem::copy_file(default_app_binary(), lone);
  auto options = env.options();
  options.program = lone.string();
  options.expects_abort = true;
  auto started = AppProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  auto status = started.value()->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string err = started.value()->stderr_text();
  // The prefix of the loader message and the module's file name are checked separately, so the
  // text between them is left free.
  EXPECT_NE(err.find("failed to load the program's module: "), std::string::npos) << err;
  EXPECT_NE(err.find("zunder-builder-app.so"), std::string::npos) << err;
}

}  // namespace
}  // namespace zb::test

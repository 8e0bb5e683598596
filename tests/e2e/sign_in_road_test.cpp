// The whole road as a new user takes it, against a local identity service and
// a local hosted-builder page: first start, sign-in through the (stand-in)
// system browser, the builder with a JWT refreshed after a minute, sign-out
// from the window menu, a restart that finds the stored token, and a start
// while the identity service is down. Every scene leaves a picture of the
// window in e2e-shots/ of the build folder, named road-<scene>-<what>.png
// (blank-folder-<scene>-<what>.png for the program copied into a folder with
// a blank in its name).
//
// The desktop around the program is the distribution's own: the real
// update-desktop-database and xdg-mime register the program, and the browser
// hands the callback to the real xdg-open (or gio open), with no desktop named
// in the environment, so xdg-open takes its generic path as under a bare
// window manager and starts what the program's desktop entry says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "oauth/credential_store.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::filesystem::path kShots = ZB_E2E_SHOTS_DIR;
const std::string kStatus = "document.getElementById('status').textContent";
const std::string kScheme = "x-scheme-handler/app.corvane.builder";
const std::string kEntryName = "zunder-builder-handler.desktop";
// Which of the two buttons the start page offers: [sign-in hidden, sign-out hidden].
const std::string kButtons =
    "[document.getElementById('sign-in').hidden, document.getElementById('sign-out').hidden]";
const json kSignedOutLook = json::array({false, true});
const json kSignedInLook = json::array({true, false});

std::string js_string(const std::string& text) { return json(text).dump(); }

// Collects, in the start page, every event of the sign-in that reaches it.
constexpr char kRecordEvents[] = R"((() => {
  window.__events = [];
  const ipc = window.__ZUNDER_IPC__;
  return Promise.all(['signed-in', 'sign-in-error'].map(name =>
    ipc.invoke('plugin:event|listen', {event: name, target: {kind: 'Any'},
      handler: ipc.transformCallback(e => window.__events.push([e.event, e.payload]))})));
})())";

// The ways a session names its desktop; with none of them xdg-open
// recognises none and takes its generic path.
constexpr const char* kDesktopNames[] = {
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
    "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
    "LXQT_SESSION_CONFIG", "DESKTOP", "XDG_MENU_PREFIX"};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The raw (still percent-encoded) value of `key` in the query of `address`.
std::string query_value(const std::string& address, const std::string& key) {
  const auto query = address.find('?');
  if (query == std::string::npos) return {};
  std::istringstream pairs(address.substr(query + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
  }
  return {};
}

std::string authorization_of(const RecordedRequest& request) {
  auto header = request.headers.find("authorization");
  return header == request.headers.end() ? "(no authorization header)" : header->second;
}

Status run_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = run_command(argv, 20s);
  if (!done) return std::move(done).take_error();
  if (done.value().status != 0) return make_error("xdotool failed: " + done.value().err);
  return {};
}

class SignInRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_token();
    std::filesystem::create_directories(kShots);
    for (const auto& entry : std::filesystem::directory_iterator(kShots)) {
      // Last run's pictures would pass for this run's where a scene failed early.
      if (entry.path().filename().string().rfind(shot_prefix_, 0) == 0)
        std::filesystem::remove(entry.path());
    }
    // The stand-in browser is the only program of its folder, so the desktop's
    // own commands are the ones the program finds.
    auto script = read_text_file(ZB_E2E_BROWSER_SCRIPT);
    ASSERT_TRUE(script.ok()) << script.error();
    browser_bin_ = env_.dir() / "browser-bin";
    std::filesystem::create_directories(browser_bin_);
    auto written = write_executable_script(browser_bin_ / "xdg-open", script.value());
    ASSERT_TRUE(written.ok()) << written.error();
    browser_dir_ = env_.dir() / "browser";

    const std::filesystem::path built = default_app_binary();
    std::filesystem::path program = built;
    if (!program_folder_.empty()) {
      // The executable, its module and its HTTP client go together wherever the program is copied.
      const auto folder = env_.dir().path() / program_folder_;
      std::filesystem::create_directories(folder);
      for (const auto& file : {built, built.parent_path() / "zunder-builder-app.so",
                               built.parent_path() / "zunder-builder-http.so"}) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        std::filesystem::copy_file(file, folder / file.filename());
      }
      program = folder / built.filename();
    }
    program_ = std::filesystem::canonical(program).string();
  }

  void TearDown() override {
    end_app();
    for (const std::string name : {"authorize-url", "callback-url"})
      remember_file("browser's " + name, name, true);
    for (const std::string name : {"launch.out", "launch.err"})
      remember_file("later launch's " + name, name, false);
    for (const auto& report : builder_.reports()) remember("builder page's reports", report.dump());
    for (const auto& request : builder_.server().requests()) {
      std::string text = request.method + " " + request.target + "\n" + request.body;
      for (const auto& [name, value] : request.headers) text += "\n" + name + ": " + value;
      remember("request to the builder " + request.target, text);
    }
    for (const auto& request : identity_.server().requests())
      remember("identity service address " + request.target, request.target, false);
    expect_no_token_shown();
    forget_token();

    for (const auto& [name, seconds] : timings_)
      std::cout << "scene " << name << ": " << seconds << " s\n";
  }

  // Scene 1: the program's first start, nobody signed in.
  void first_start_shows_the_start_page() {
    ASSERT_NO_FATAL_FAILURE(start_app(identity_.origin()));
    auto status = app_->wait_for(kStatus);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status.value(), "Not signed in.");
    auto page = app_->eval("[document.title, location.protocol, " + kButtons + "]");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page.value(), json::array({"Zunder Builder", "zunder:", kSignedOutLook}));
    EXPECT_TRUE(identity_.server().requests().empty());

    // The desktop was told that app.corvane.builder addresses come back to this program:
    // the real xdg-mime made the entry the default, where xdg-open and GLib look it up.
    const auto applications = env_.data_home() / "applications";
    const auto entry_path = applications / kEntryName;
    std::string default_handler;
    ASSERT_TRUE(wait_until([&] {
      auto queried = run_command({"xdg-mime", "query", "default", kScheme}, 30s, {.env = desktop_env()});
      default_handler = queried.ok() ? trimmed(queried.value().out) : queried.error();
      return default_handler == kEntryName;
    }, 30s)) << "xdg-mime names \"" << default_handler << "\" as the handler";
    auto entry = read_text_file(entry_path);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_NE(entry.value().find("\nMimeType=" + kScheme + "\n"), std::string::npos) << entry.value();
    // The build's own path stands as it is, the one with a blank in quotes:
    // xdg-open takes the first word as it stands, quotes and all.
    const std::string exec =
        program_.find(' ') == std::string::npos ? program_ + " %u" : "\"" + program_ + "\" %u";
    EXPECT_NE(entry.value().find("\nExec=" + exec + "\n"), std::string::npos) << entry.value();
    auto indexed = read_text_file(applications / "mimeinfo.cache");
    ASSERT_TRUE(indexed.ok()) << "update-desktop-database left no index: " << indexed.error();
    EXPECT_NE(indexed.value().find(kScheme + "=" + kEntryName), std::string::npos) << indexed.value();

    remember_page("start page at the first start");
    shot("1-first-start");
  }

  // Scene 2: "Sign in", the browser step, the hand-over, the builder.
  void sign_in_through_the_browser() {
    auto recording = app_->eval(kRecordEvents);
    ASSERT_TRUE(recording.ok()) << recording.error();
    auto clicked = app_->click_element("#sign-in");
    ASSERT_TRUE(clicked.ok()) << clicked.error();

    ASSERT_TRUE(wait_until(
        [&] { return exists_in_browser("callback-url") || exists_in_browser("browser-error"); }, 30s))
        << "the browser never got the authorisation address; " << app_->describe();
    ASSERT_FALSE(exists_in_browser("browser-error")) << browser_file("browser-error");
    auto waiting =
        app_->wait_for(kStatus + " === 'Waiting for the browser\u2026 finish signing in there.'", 10s);
    ASSERT_TRUE(waiting.ok()) << waiting.error() << "\nstatus: " << status_now();

    const std::string authorize = browser_file("authorize-url");
    const std::string callback = browser_file("callback-url");
    const std::string authorize_start =
        identity_.origin() + "/native/authorize?response_type=code&code_challenge=";
    EXPECT_EQ(authorize.rfind(authorize_start, 0), 0u) << authorize;
    EXPECT_EQ(query_value(authorize, "code_challenge_method"), "S256") << authorize;
    EXPECT_EQ(callback.rfind("app.corvane.builder://auth/callback?code=", 0), 0u) << callback;
    const std::string state = query_value(authorize, "state");
    EXPECT_EQ(state.size(), 43u) << authorize;
    EXPECT_EQ(query_value(callback, "state"), state) << callback;
    EXPECT_EQ(identity_.server().requests_to("/native/authorize").size(), 1u);
    EXPECT_TRUE(identity_.server().requests_to("/native/token").empty());

    remember_page("start page while the browser is at the sign-in page");
    shot("2a-browser-at-the-sign-in-page");

    // The user is done in the browser, which hands the callback to the desktop's
    // opener; that starts the program's later launch from the desktop entry.
    // The opening's JWT is held back, so the start page stays to be read.
    identity_.hold_next_jwt_answer();
    callback_released_at_ = Clock::now();
    ASSERT_TRUE(write_text_file(browser_dir_ / "proceed", "").ok());
    ASSERT_TRUE(wait_until([&] { return exists_in_browser("launch-status"); }, 60s))
        << "the later launch did not end; " << browser_file("launch.err");
    EXPECT_EQ(browser_file("launch-status"), "0")
        << opener_ << " could not start the program: " << browser_file("launch.err");
    ASSERT_NO_FATAL_FAILURE(start_page_hears_of_the_sign_in());
    identity_.release_held_jwt_answer();

    ASSERT_TRUE(wait_until([&] { return !reports("load").empty(); }, 30s))
        << "the builder page never loaded; " << app_->describe();
    const json load = reports("load").front();

    // One code exchange for the two deliveries of the callback; two JWTs, the
    // first minted for the opening, the second for the start page's current_jwt.
    EXPECT_EQ(identity_.server().requests_to("/native/token").size(), 1u);
    const auto bearers = identity_.issued_bearer_tokens();
    ASSERT_EQ(bearers.size(), 1u);
    bearer_ = bearers.front();
    const auto jwts = identity_.issued_jwts();
    ASSERT_EQ(jwts.size(), 2u);
    jwt_ = jwts.front();
    EXPECT_EQ(load.value("hash", ""), "#token=" + jwt_);
    EXPECT_TRUE(load["storage"].is_null()) << load;
    auto href = app_->eval("location.href");
    ASSERT_TRUE(href.ok()) << href.error();
    EXPECT_EQ(href.value(), builder_.origin() + "/#token=" + jwt_);
    for (const auto& request : identity_.server().requests_to("/api/auth/token"))
      EXPECT_EQ(authorization_of(request), "Bearer " + bearer_);

    auto stored = read_bearer_token();
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored.value(), std::optional<std::string>(bearer_));

    remember_page("builder page after the sign-in");
    shot("2b-builder-opened");
  }

  // While the opening waits for its JWT: the start page got "signed-in" once,
  // with nothing in it, and its current_jwt gives the JWT the service minted
  // for that call. Both go to the scan for tokens.
  void start_page_hears_of_the_sign_in() {
    auto signed_in = app_->wait_for(kStatus + " === 'Signed in. Opening the builder\u2026'", 30s);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error() << "\nstatus: " << status_now();
    ASSERT_TRUE(identity_.server().wait_for("/api/auth/token", 1, 30s)) << "the opening asked for no JWT";
    auto jwt = app_->eval("window.__ZUNDER_IPC__.invoke('current_jwt')");
    ASSERT_TRUE(jwt.ok()) << jwt.error();
    const auto jwts = identity_.issued_jwts();
    ASSERT_EQ(jwts.size(), 2u);
    EXPECT_EQ(jwt.value(), jwts.back());
    remember("start page's current_jwt", jwt.value().dump());

    auto events = app_->eval("window.__events");
    ASSERT_TRUE(events.ok()) << events.error();
    EXPECT_EQ(events.value(), json::array({json::array({"signed-in", nullptr})}));
    remember("events the start page got", events.value().dump(), false);
    auto href = app_->eval("location.href");
    ASSERT_TRUE(href.ok()) << href.error();
    EXPECT_EQ(href.value(), "zunder://localhost/index.html");
  }

  // Scene 3: a minute later the builder gets a fresh JWT, once.
  void builder_gets_a_fresh_jwt_a_minute_later() {
    ASSERT_TRUE(wait_until([&] { return !reports("message").empty(); }, 150s))
        << "no fresh JWT reached the builder page; " << app_->describe();
    // The loop starts after the callback has come back and sleeps sixty seconds before it mints.
    EXPECT_GE(Clock::now() - callback_released_at_, 60s);
    // Two loops left running would each inject one now.
    std::this_thread::sleep_for(3s);

    const auto messages = reports("message");
    ASSERT_EQ(messages.size(), 1u);
    const auto jwts = identity_.issued_jwts();
    ASSERT_EQ(jwts.size(), 3u);
    const json& message = messages.front();
    const std::string fresh = message.value("token", "");
    EXPECT_EQ(fresh, jwts.back());
    EXPECT_NE(fresh, jwt_);
    EXPECT_EQ(message["origin"], builder_.origin());
    EXPECT_EQ(message["storage"], fresh);
    for (const auto& request : identity_.server().requests_to("/api/auth/token"))
      EXPECT_EQ(authorization_of(request), "Bearer " + bearer_);

    auto page = app_->eval("[location.href, localStorage.getItem('corvane.bearer_token')]");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page.value(), json::array({builder_.origin() + "/#token=" + jwt_, fresh}));
    EXPECT_EQ(reports("load").size(), 1u) << "the builder page was reloaded";
    jwt_ = fresh;

    remember_page("builder page after the refresh");
    shot("3-fresh-jwt-after-a-minute");
  }

  // Scene 4: "Account" > "Sign out" in the window's menu bar, with the pointer.
  void sign_out_from_the_account_menu() {
    ASSERT_NO_FATAL_FAILURE(click_account_then_sign_out());

    auto home = app_->wait_for("location.protocol === 'zunder:' && " + kStatus +
                               " === 'Not signed in.' && location.href", 30s);
    ASSERT_TRUE(home.ok()) << home.error() << "\n" << app_->describe();
    EXPECT_EQ(home.value(), "zunder://localhost/");
    auto buttons = app_->eval(kButtons);
    ASSERT_TRUE(buttons.ok()) << buttons.error();
    EXPECT_EQ(buttons.value(), kSignedOutLook);

    auto stored = read_bearer_token();
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored.value(), std::nullopt);

    ASSERT_TRUE(identity_.server().wait_for("/api/auth/sign-out", 1, 30s))
        << "the identity service was not told";
    // A second sign-out would have followed the first by now.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(identity_.signed_out_tokens(), std::vector<std::string>{bearer_});

    remember_page("start page after the sign-out");
    shot("4b-signed-out");

    ASSERT_NO_FATAL_FAILURE(replayed_callback_is_refused());

    // The builder page's copy of the JWT went with the sign-out: back on its origin it finds none.
    const size_t loads = reports("load").size();
    ASSERT_TRUE(app_->eval("location.href = " + js_string(builder_.origin() + "/")).ok());
    ASSERT_TRUE(wait_until([&] { return reports("load").size() == loads + 1; }, 30s))
        << app_->describe();
    EXPECT_TRUE(reports("load").back()["storage"].is_null()) << reports("load").back();
  }

  // The browser's callback opened once more, by gio open this time: the later
  // launch reaches the running program, which refuses the spent state.
  void replayed_callback_is_refused() {
    const size_t exchanges = identity_.server().requests_to("/native/token").size();
    // What gio starts stays in its process group, which run_command ends as soon
    // as gio has; the later launch holds the pipe to cat, so this waits for it.
    auto opened = run_command({"bash", "-c", "set -o pipefail; gio open \"$1\" 2>&1 | cat", "gio",
                               browser_file("callback-url")},
                              60s, {.env = desktop_env()});
    ASSERT_TRUE(opened.ok()) << opened.error();
    remember("replay's later launch", opened.value().out, false);
    EXPECT_EQ(opened.value().status, 0) << opened.value().out;

    auto refused = app_->wait_for(
        kStatus + " === 'Sign-in failed: unknown or already-consumed sign-in state'", 30s);
    ASSERT_TRUE(refused.ok()) << refused.error() << "\nstatus: " << status_now() << "\n"
                              << opened.value().out;
    EXPECT_EQ(identity_.server().requests_to("/native/token").size(), exchanges);
    auto stored = read_bearer_token();
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored.value(), std::nullopt);

    remember_page("start page after the replayed callback");
    shot("4c-replayed-callback-refused");
  }

  // Scene 5: the next start finds the stored token and opens the builder by itself.
  void restart_with_a_stored_token_opens_the_builder() {
    end_app();
    planted_ = identity_.issue_bearer_token();
    auto planted = credential_entry().value().set_password(planted_);
    ASSERT_TRUE(planted.ok()) << planted.error();
    const size_t loads = reports("load").size();
    const size_t jwt_requests = identity_.server().requests_to("/api/auth/token").size();
    const size_t jwts_before = identity_.issued_jwts().size();

    ASSERT_NO_FATAL_FAILURE(start_app(identity_.origin()));
    ASSERT_TRUE(wait_until([&] { return reports("load").size() > loads; }, 30s))
        << "the builder did not open; " << app_->describe();
    const json load = reports("load").back();

    // The start page's own current_jwt mints one as well, when it gets to ask
    // before the window moves on.
    const auto requests = identity_.server().requests_to("/api/auth/token");
    EXPECT_GT(requests.size(), jwt_requests);
    for (size_t i = jwt_requests; i < requests.size(); ++i)
      EXPECT_EQ(authorization_of(requests[i]), "Bearer " + planted_);
    const auto jwts = identity_.issued_jwts();
    const std::string hash = load.value("hash", "");
    ASSERT_EQ(hash.rfind("#token=", 0), 0u) << hash;
    const std::string jwt = hash.substr(7);
    EXPECT_NE(std::find(jwts.begin() + jwts_before, jwts.end(), jwt), jwts.end())
        << jwt << " was not minted now";
    auto href = app_->eval("location.href");
    ASSERT_TRUE(href.ok()) << href.error();
    EXPECT_EQ(href.value(), builder_.origin() + "/#token=" + jwt);

    remember_page("builder page after the restart");
    shot("5-restart-opens-the-builder");
  }

  // Scene 6: a start with the token stored while the identity service is down.
  void unreachable_identity_service_still_offers_sign_out() {
    end_app();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    const size_t builder_requests = builder_.server().requests().size();

    ASSERT_NO_FATAL_FAILURE(start_app(unreachable));
    auto status = app_->wait_for(kStatus);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status.value(),
              "Signed in, but the identity service is unreachable: error sending request for url (" +
                  unreachable + "/api/auth/token)");
    auto buttons = app_->eval(kButtons);
    ASSERT_TRUE(buttons.ok()) << buttons.error();
    EXPECT_EQ(buttons.value(), kSignedInLook);
    remember_page("start page with the identity service down");
    shot("6a-identity-service-unreachable");

    auto clicked = app_->click_element("#sign-out");
    ASSERT_TRUE(clicked.ok()) << clicked.error();
    auto signed_out = app_->wait_for(kStatus + " === 'Not signed in.'", 30s);
    ASSERT_TRUE(signed_out.ok()) << signed_out.error() << "\nstatus: " << status_now();
    buttons = app_->eval(kButtons);
    ASSERT_TRUE(buttons.ok()) << buttons.error();
    EXPECT_EQ(buttons.value(), kSignedOutLook);
    auto stored = read_bearer_token();
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored.value(), std::nullopt);
    auto href = app_->eval("location.protocol");
    ASSERT_TRUE(href.ok()) << href.error();
    EXPECT_EQ(href.value(), "zunder:");
    EXPECT_EQ(builder_.server().requests().size(), builder_requests);

    remember_page("start page after signing out with the identity service down");
    shot("6b-signed-out-while-unreachable");
  }

  void scene(const std::string& name, const std::function<void()>& step) {
    SCOPED_TRACE("scene " + name);
    const auto began = Clock::now();
    step();
    timings_.emplace_back(name, std::chrono::duration<double>(Clock::now() - began).count());
  }

 protected:
  // Set by a variant before SetUp: where the program is copied to (empty:
  // run from the build), the browser's opener, the pictures' name prefix.
  std::filesystem::path program_folder_;
  std::string opener_ = "xdg-open";
  std::string shot_prefix_ = "road-";
  // The program as started (canonical), and its process.
  const std::string& program() const { return program_; }
  AppProcess& app() const { return *app_; }

 private:
  static void forget_token() { (void)credential_entry().value().delete_credential(); }

  void start_app(const std::string& identity_origin) {
    AppOptions options = env_.options(identity_origin, builder_.origin());
    options.program = program_;
    for (const auto& [name, value] : desktop_env()) options.env[name] = value;
    options.env["ZB_FAKE_COMMAND_LOG"] = std::nullopt;
    options.env["ZB_FAKE_OPENER_LOG"] = std::nullopt;
    options.env["ZB_E2E_OPENER"] = opener_;
    options.env["ZB_E2E_BROWSER_DIR"] = browser_dir_.string();
    options.env["ZB_E2E_BROWSER_HOLD"] = "1";
    auto started = AppProcess::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
    ++starts_;
  }

  void end_app() {
    if (!app_) return;
    const std::string which = "app start " + std::to_string(starts_);
    remember(which + " stdout", app_->stdout_text(), false);
    remember(which + " stderr", app_->stderr_text(), false);
    app_->terminate();
    app_.reset();
  }

  // "Account" is the only entry of the menu bar above the page; "Sign out"
  // the first item of its menu, with only a separator below it.
  void click_account_then_sign_out() {
    auto window = app_->window_id();
    ASSERT_TRUE(window.ok()) << window.error();
    auto box = window_box(window.value());
    ASSERT_TRUE(box.ok()) << box.error();
    auto viewport = app_->eval("[innerHeight, devicePixelRatio]");
    ASSERT_TRUE(viewport.ok()) << viewport.error();
    const int page_height = static_cast<int>(std::lround(viewport.value()[0].get<double>() *
                                                         viewport.value()[1].get<double>()));
    const int menu_bar = box.value().height - page_height;
    ASSERT_GT(menu_bar, 10) << "no menu bar above the page";

    ASSERT_TRUE(app_->click(16, menu_bar / 2).ok());
    const auto opened_at = Clock::now();
    std::optional<WindowBox> menu;
    ASSERT_TRUE(wait_until(
        [&] { return (menu = visible_popup(app_->pid(), window.value())).has_value(); }, 10s))
        << "clicking \"Account\" opened no menu";
    const int x = menu->x + menu->width / 2;
    const int y = menu->y + menu->height * 2 / 5;
    ASSERT_TRUE(run_xdotool({"mousemove", std::to_string(x), std::to_string(y)}).ok());
    // GTK takes a release within half a second of the click that opened the
    // menu for the end of that click and activates nothing.
    std::this_thread::sleep_until(opened_at + 700ms);
    ASSERT_NO_FATAL_FAILURE(shot_with_menu("4a-account-menu-open", box.value(), *menu));
    ASSERT_TRUE(run_xdotool({"click", "1"}).ok());
    EXPECT_TRUE(wait_until([&] { return !visible_popup(app_->pid(), window.value()); }, 10s))
        << "the menu stayed open";
  }

  // What the program, its browser and the desktop's commands run with: the
  // real commands on the search path, no desktop named, and the test's own
  // data and configuration folders, so the default that xdg-mime records
  // (mimeapps.list) is this run's and nobody else's.
  EnvChanges desktop_env() const {
    EnvChanges env;
    const char* path = std::getenv("PATH");
    env["PATH"] = browser_bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
    env["XDG_DATA_HOME"] = env_.data_home().string();
    env["XDG_CONFIG_HOME"] = (env_.dir() / "config").string();
    for (const char* name : kDesktopNames) env[name] = std::nullopt;
    return env;
  }

  void shot(const std::string& name) {
    const auto path = kShots / (shot_prefix_ + name + ".png");
    auto taken = app_->screenshot(path);
    ASSERT_TRUE(taken.ok()) << taken.error();
  }

  // The open menu is a window of its own over the main one; the picture shows both.
  void shot_with_menu(const std::string& name, const WindowBox& main, const WindowBox& menu) {
    const auto path = kShots / (shot_prefix_ + name + ".png");
    const auto menu_path = env_.dir() / "menu.png";
    auto taken = app_->screenshot(path);
    ASSERT_TRUE(taken.ok()) << taken.error();
    taken = screenshot_window(menu.id, menu_path);
    ASSERT_TRUE(taken.ok()) << taken.error();
    const std::string offset =
        "+" + std::to_string(menu.x - main.x) + "+" + std::to_string(menu.y - main.y);
    auto composed = run_command({"convert", path.string(), menu_path.string(), "-geometry", offset,
                                 "-composite", path.string()}, 60s);
    ASSERT_TRUE(composed.ok()) << composed.error();
    EXPECT_EQ(composed.value().status, 0) << composed.value().err;
  }

  std::vector<json> reports(const std::string& kind) const {
    std::vector<json> out;
    for (auto& report : builder_.reports())
      if (report.value("kind", "") == kind) out.push_back(report);
    return out;
  }

  std::string status_now() {
    auto status = app_->eval(kStatus, 10s);
    return status.ok() ? status.value().dump() : status.error();
  }

  bool exists_in_browser(const std::string& name) const {
    return std::filesystem::exists(browser_dir_ / name);
  }
  std::string browser_file(const std::string& name) const {
    auto text = read_text_file(browser_dir_ / name);
    return text.ok() ? trimmed(text.value()) : "(no " + name + ")";
  }

  // Everything a user, a page or a log could show, kept to be searched for tokens.
  // `jwt_allowed`: only the builder page and what it reports may hold a JWT.
  void remember(std::string where, std::string text, bool jwt_allowed = true) {
    seen_.push_back({std::move(where), std::move(text), jwt_allowed});
  }
  void remember_file(const std::string& where, const std::string& name, bool jwt_allowed) {
    if (exists_in_browser(name)) remember(where, browser_file(name), jwt_allowed);
  }
  void remember_page(const std::string& where) {
    auto page = app_->eval("[location.href, document.documentElement.outerHTML, location.protocol]");
    ASSERT_TRUE(page.ok()) << page.error();
    // The start page neither shows nor keeps the JWT its current_jwt gets.
    const bool builder_page = page.value()[2] != "zunder:";
    remember(where + " (address)", page.value()[0].get<std::string>(), builder_page);
    remember(where + " (document)", page.value()[1].get<std::string>(), builder_page);
  }

  // The bearer token never leaves the keyring and the identity requests; the
  // JWTs belong to the builder page, never to a log, the start page or an address
  // of the identity service.
  void expect_no_token_shown() {
    const auto bearers = identity_.issued_bearer_tokens();
    const auto jwts = identity_.issued_jwts();
    for (const auto& seen : seen_) {
      for (const auto& bearer : bearers)
        EXPECT_EQ(seen.text.find(bearer), std::string::npos)
            << "the bearer token is in the " << seen.where;
      if (seen.jwt_allowed) continue;
      for (const auto& jwt : jwts)
        EXPECT_EQ(seen.text.find(jwt), std::string::npos) << "a JWT is in the " << seen.where;
    }
  }

  struct Seen {
    std::string where;
    std::string text;
    bool jwt_allowed;
  };

  FakeIdentityService identity_;
  FakeBuilderPage builder_;
  AppEnvironment env_;
  std::filesystem::path browser_bin_;
  std::filesystem::path browser_dir_;
  std::string program_;  // canonical, as the desktop entry names it
  std::unique_ptr<AppProcess> app_;
  int starts_ = 0;
  std::string bearer_;   // from the sign-in
  std::string planted_;  // stored before the restart
  std::string jwt_;      // the builder page's latest
  Clock::time_point callback_released_at_;  // when the stand-in browser was let go on with the callback
  std::vector<Seen> seen_;
  std::vector<std::pair<std::string, double>> timings_;
};

TEST_F(SignInRoad, ANewUserSignsInWorksInTheBuilderSignsOutAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(scene("1 first start", [this] { first_start_shows_the_start_page(); }));
  ASSERT_NO_FATAL_FAILURE(scene("2 sign-in", [this] { sign_in_through_the_browser(); }));
  ASSERT_NO_FATAL_FAILURE(scene("3 refresh", [this] { builder_gets_a_fresh_jwt_a_minute_later(); }));
  ASSERT_NO_FATAL_FAILURE(scene("4 menu sign-out", [this] { sign_out_from_the_account_menu(); }));
  ASSERT_NO_FATAL_FAILURE(
      scene("5 restart", [this] { restart_with_a_stored_token_opens_the_builder(); }));
  ASSERT_NO_FATAL_FAILURE(
      scene("6 service down", [this] { unreachable_identity_service_still_offers_sign_out(); }));
}

// The program copied, as a user may, into a folder whose name has a blank: its
// desktop entry quotes the path, which GLib reads and xdg-open 1.1.3 does not,
// so this browser hands the callback to gio open.
class SignInFromAFolderWithABlank : public SignInRoad {
 protected:
  SignInFromAFolderWithABlank() {
    program_folder_ = "Zunder Apps";
    opener_ = "gio";
    shot_prefix_ = "blank-folder-";
  }
};

TEST_F(SignInFromAFolderWithABlank, TheCallbackComesBackThroughGio) {
  ASSERT_NO_FATAL_FAILURE(scene("1 first start", [this] { first_start_shows_the_start_page(); }));
  ASSERT_NO_FATAL_FAILURE(scene("2 sign-in", [this] { sign_in_through_the_browser(); }));
}

// A package upgrade renames the new build's files over the program's while it
// runs, as dpkg does. The HTTP client, which only the first request loads,
// must still be the running build's: the module hands it C++ objects, and one
// of another layout would take them apart wrongly.
class SignInAfterAnUpgrade : public SignInRoad {
 protected:
  SignInAfterAnUpgrade() {
    program_folder_ = "upgraded";
    shot_prefix_ = "upgrade-";
  }

  std::filesystem::path installed_http_client() const {
    return std::filesystem::path(program()).parent_path() / "zunder-builder-http.so";
  }
  // The lines of the program's memory map that map `file`.
  std::vector<std::string> mappings_of(const std::filesystem::path& file) const {
    std::vector<std::string> lines;
    auto maps = read_text_file("/proc/" + std::to_string(app().pid()) + "/maps");
    if (!maps.ok()) return {maps.error()};
    std::istringstream in(maps.value());
    for (std::string line; std::getline(in, line);)
      if (line.find(file.string()) != std::string::npos) lines.push_back(line);
    return lines;
  }

  void upgrade_the_http_client() {
    // Nothing has asked the identity service anything yet, so the file is not loaded.
    ASSERT_EQ(mappings_of(installed_http_client()), std::vector<std::string>());
    const auto unpacked = installed_http_client().string() + ".dpkg-new";
    std::filesystem::copy_file(ZB_OTHER_LAYOUT_HTTP, unpacked);
    std::filesystem::rename(unpacked, installed_http_client());
  }
};

TEST_F(SignInAfterAnUpgrade, TheSignInCompletesWithTheHttpClientTheProgramStartedWith) {
  ASSERT_NO_FATAL_FAILURE(scene("1 first start", [this] { first_start_shows_the_start_page(); }));
  ASSERT_NO_FATAL_FAILURE(scene("upgrade", [this] { upgrade_the_http_client(); }));
  ASSERT_NO_FATAL_FAILURE(scene("2 sign-in", [this] { sign_in_through_the_browser(); }));
  EXPECT_TRUE(app().running()) << app().describe();
  // What it loaded is the file it started with, which the upgrade has since replaced.
  const auto mapped = mappings_of(installed_http_client());
  ASSERT_FALSE(mapped.empty());
  for (const auto& line : mapped) EXPECT_NE(line.find(" (deleted)"), std::string::npos) << line;
}

}  // namespace
}  // namespace zb::test

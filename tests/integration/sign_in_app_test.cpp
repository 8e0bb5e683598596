/*
 * Runs the built program as a separate process against a fake identity service and checks what the
 * start page shows, what it is told through events, and which addresses reach the browser through
 * the opener log. The SignInApp fixture deletes the stored credential before and after each test,
 * and each test starts its own process through start(). Page state is read by waiting on a
 * JavaScript condition that also yields the status text. The last test calls dispatch_command in
 * this process: it copies the option's environment into this process first and restores the
 * earlier values at the end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/page_commands.h"
#include "oauth/credential_store.h"
#include "oauth/pending_sign_in.h"
#include "oauth/pkce.h"
#include "shell/app_core.h"
#include "shell/deep_link.h"
#include "shell/worker_pool.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/fake_identity.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// status_after appends this after "&&", so a wait that ends returns the status text itself rather
// than true.
constexpr char kStatus[] = "document.getElementById('status').textContent";

// The builder origin is not an address, so a stored token keeps the start
// page in place instead of navigating to a builder.
constexpr char kNoBuilder[] = "not an address";

// The page's own call, as the start page makes it.
constexpr char kCurrentJwt[] = "window.__ZUNDER_IPC__.invoke('current_jwt')";

// Collects, in the start page, every event that reaches it, with its payload.
constexpr char kRecordEvents[] = R"((() => {
  window.__events = [];
  const ipc = window.__ZUNDER_IPC__;
  return Promise.all(['signed-in', 'signed-out', 'sign-in-error', 'deep-link-received'].map(name =>
    ipc.invoke('plugin:event|listen', {event: name, target: {kind: 'Any'},
      handler: ipc.transformCallback(e => window.__events.push([e.event, e.payload]))})));
})())";

class SignInApp : public ::testing::Test {
 protected:
  // Clearing on both sides keeps a token left by one test from giving the next one a signed-in
  // start page.
  void SetUp() override { clear_entry(); }
  void TearDown() override { clear_entry(); }
  static void clear_entry() {
    // The deletion's result is dropped: an entry that is already gone leaves nothing to clear.
    if (auto entry = credential_entry(); entry.ok()) (void)entry.value().delete_credential();
  }

  // Moving the new process into app_ destroys any process it held, which the loop in the HTTP
  // client test also relies on.
  void start(AppOptions options) {
    auto started = AppProcess::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
  }
  // wait_for evaluates "condition && status text"; it returns the text once the condition holds.
  // On failure the page description is logged and an empty string is returned, so the caller's
  // comparison fails too.
  std::string status_after(const std::string& condition) {
    auto value = app_->wait_for(condition + " && " + kStatus);
    EXPECT_TRUE(value.ok()) << value.error() << "\n" << app_->describe();
    return value.ok() ? value.value().get<std::string>() : std::string();
  }
  // The signed-in look is the sign-in button hidden and sign-out shown, read as the pair [true,
  // false].
  bool signed_in_look() {
    auto look = app_->eval("[document.getElementById('sign-in').hidden, document.getElementById('sign-out').hidden]");
    EXPECT_TRUE(look.ok()) << look.error();
    return look.ok() && look.value() == nlohmann::json::array({true, false});
  }

  AppEnvironment env_;
  FakeIdentityService identity_;
  std::unique_ptr<AppProcess> app_;
};

// The click only opens the address; the status wait proves the page moved on without the browser
// being waited for.
TEST_F(SignInApp, ClickingSignInHandsOneAuthorisationAddressToTheBrowser) {
  start(env_.options(identity_.origin(), kNoBuilder));
  ASSERT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  auto clicked = app_->click_element("#sign-in");
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Waiting')"),
            "Waiting for the browser\u2026 finish signing in there.");

  // The fake opener writes each address it is handed as one line of this log.
  auto log = read_text_file(env_.opener_log());
  ASSERT_TRUE(log.ok()) << log.error();
  // Each '.', ':' and '/' of the origin is escaped ($& is the whole match). Both groups are 43
  // base64url characters, the unpadded length of a SHA-256 digest as S256 uses for the challenge.
  const std::regex shape("^" + std::regex_replace(identity_.origin(), std::regex(R"([.:/])"), R"(\$&)") +
                         R"(/native/authorize\?response_type=code&code_challenge=([A-Za-z0-9_-]{43}))"
                         R"(&code_challenge_method=S256&state=([A-Za-z0-9_-]{43}))"
                         R"(&redirect_uri=app\.corvane\.builder%3A%2F%2Fauth%2Fcallback\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log.value(), m, shape)) << log.value();
  // Group 1 is the code challenge and group 2 the state; equal values would mean one random value
  // served both.
  EXPECT_NE(m[1].str(), m[2].str());
  // Nothing else was opened, and the browser was not waited for.
  EXPECT_EQ(std::count(log.value().begin(), log.value().end(), '\n'), 1);
}

// With no opener on PATH, the click must end in a visible error rather than a silent wait.
TEST_F(SignInApp, WithoutAnyUrlHandlerTheStartPageSaysSo) {
  auto options = env_.options(identity_.origin(), kNoBuilder);
  // Only the desktop-database stand-ins: no xdg-open, gio, gnome-open or kde-open.
  TempDir bare("zb-bare-path");
  // Only these two are copied, because the program's set-up still runs them against the desktop
  // database.
  for (const char* name : {"update-desktop-database", "xdg-mime"})
    std::filesystem::copy_file(std::filesystem::path(ZB_TEST_DIR) / "support/fake_desktop_commands" / name,
                               bare / name);
  // PATH is replaced, not extended, so no system opener can be found.
  options.env["PATH"] = bare.path().string();
  start(options);
  ASSERT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  auto answer = app_->eval("document.getElementById('sign-in').click(); true");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string status = status_after(std::string(kStatus) + ".startsWith('Could not')");
  // rfind with position 0 is a prefix test, and the rest of the message is left open.
  EXPECT_EQ(status.rfind("Could not start sign-in: failed to open url: ", 0), 0u) << status;
  // The error text has to name kde-open among the openers that could not be run.
  EXPECT_NE(status.find("kde-open"), std::string::npos) << status;
}

TEST_F(SignInApp, StoredTokenShowsTheSignedInLook) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  // The token is stored before the start, so the page finds it on load.
  ASSERT_TRUE(entry.value().set_password(identity_.issue_bearer_token()).ok());
  start(env_.options(identity_.origin(), kNoBuilder));
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in')"),
            "Signed in. Opening the builder\u2026");
  EXPECT_TRUE(signed_in_look());
}

// The page is given a JWT minted for it, never the bearer token it was minted from.
TEST_F(SignInApp, CurrentJwtResolvesToTheJwtTheServiceIssuedLast) {
  // The same bearer is both stored and compared against every token request below.
  const std::string bearer = identity_.issue_bearer_token();
  ASSERT_TRUE(credential_entry().value().set_password(bearer).ok());
  start(env_.options(identity_.origin(), kNoBuilder));
  ASSERT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in')"), "Signed in. Opening the builder\u2026");
  // The opening's and the page's own at load; nothing else mints after them.
  ASSERT_TRUE(wait_until([&] { return identity_.issued_jwts().size() == 2; }, 30s));

  std::vector<std::string> given;
  // Each current_jwt call mints a new JWT, so the issued count is 3 after the first call and 4
  // after the second.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    auto jwt = app_->eval(kCurrentJwt);
    ASSERT_TRUE(jwt.ok()) << jwt.error();
    const auto issued = identity_.issued_jwts();
    ASSERT_EQ(issued.size(), 2u + call);
    ASSERT_TRUE(jwt.value().is_string()) << jwt.value();
    EXPECT_EQ(jwt.value(), issued.back());
    // The returned JWT must not contain the bearer even as a substring.
    EXPECT_EQ(jwt.value().get<std::string>().find(bearer), std::string::npos);
    given.push_back(jwt.value().get<std::string>());
  }
  EXPECT_NE(given[0], given[1]) << "a JWT was handed out twice";
  // Every mint, including the two at load, has to authenticate with the stored bearer; the lookup
  // expects the header to be present.
  for (const auto& request : identity_.server().requests_to("/api/auth/token"))
    EXPECT_EQ(request.headers.find("authorization")->second, "Bearer " + bearer);
}

// The whole sign-in against the service's real protocol: the page hears of it
// once, with a null payload, and is never given the bearer token it issued.
TEST_F(SignInApp, ASignInThroughALaterLaunchAnnouncesNullAndNeverTheBearerToken) {
  // The program starts without a stored token, so the whole sign-in has to pass through the later
  // launch.
  start(env_.options(identity_.origin(), kNoBuilder));
  ASSERT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  // Listeners are registered before sign_in_start so that no event of the sign-in is missed.
  ASSERT_TRUE(app_->eval(kRecordEvents).ok());
  ASSERT_TRUE(app_->eval("window.__ZUNDER_IPC__.invoke('sign_in_start')").ok());

  // The browser's part: the service sends it back to the program's callback.
  auto log = read_text_file(env_.opener_log());
  ASSERT_TRUE(log.ok()) << log.error();
  // The first line of the log is the authorisation address sign_in_start handed to the opener.
  const std::string authorize = log.value().substr(0, log.value().find('\n'));
  ASSERT_EQ(authorize.rfind(identity_.origin(), 0), 0u) << authorize;
  httplib::Client browser(identity_.origin());
  // Requesting the path plays the browser's part; the fake service answers with a redirect to the
  // callback.
  auto answer = browser.Get(authorize.substr(identity_.origin().size()));
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  ASSERT_EQ(answer->status, 302) << answer->body;
  const std::string callback = answer->get_header_value("Location");
  ASSERT_EQ(callback.rfind("app.corvane.builder://auth/callback?code=", 0), 0u) << callback;

  auto options = env_.options(identity_.origin(), kNoBuilder);
  // The second process gets the callback as its argument and hands it to the first instance;
  // exiting with 0 shows the hand-over went through.
  options.args = {callback};
  auto later = AppProcess::start(options);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later.value()->wait_exit(30s), std::optional<int>(0)) << later.value()->describe();
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in')"), "Signed in. Opening the builder\u2026");

  // Exactly one bearer was issued, and it is the one that ended up in the credential store.
  const auto bearers = identity_.issued_bearer_tokens();
  ASSERT_EQ(bearers.size(), 1u);
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored.value(), std::optional<std::string>(bearers.front()));

  // The opening after "signed-in" mints one first; the page's call the next.
  ASSERT_TRUE(wait_until([&] { return identity_.issued_jwts().size() == 1; }, 30s));
  auto jwt = app_->eval(kCurrentJwt);
  ASSERT_TRUE(jwt.ok()) << jwt.error();
  const auto jwts = identity_.issued_jwts();
  ASSERT_EQ(jwts.size(), 2u);
  EXPECT_EQ(jwt.value(), jwts.back());
  auto events = app_->eval("window.__events");
  ASSERT_TRUE(events.ok()) << events.error();
  // Only signed-in and sign-in-error are counted; other recorded events are allowed.
  int signed_in = 0, errors = 0;
  for (const auto& e : events.value()) {
    if (e[0] == "signed-in") {
      ++signed_in;
      EXPECT_TRUE(e[1].is_null()) << e;
    }
    if (e[0] == "sign-in-error") ++errors;
  }
  EXPECT_EQ(signed_in, 1) << events.value();
  EXPECT_EQ(errors, 0) << events.value();
  // The events and the JWT reply are joined into one text, so a bearer in any payload is found.
  const std::string seen = events.value().dump() + jwt.value().dump();
  for (const auto& bearer : bearers) EXPECT_EQ(seen.find(bearer), std::string::npos) << seen;
}

// The stored token alone gives the signed-in look, even when the JWT cannot be fetched.
TEST_F(SignInApp, UnreachableIdentityServiceStillOffersSignOut) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry.value().set_password("bearer-stored").ok());
  // No service is started on this port, so the expected status shows the request failing.
  const int closed = free_loopback_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(closed);
  start(env_.options(origin, kNoBuilder));
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in,')"),
            "Signed in, but the identity service is unreachable: error sending request for url (" +
                origin + "/api/auth/token)");
  EXPECT_TRUE(signed_in_look());

  // Signing out works without the service: the entry goes, the page says so.
  auto clicked = app_->click_element("#sign-out");
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), std::nullopt);
}

// libcurl lives in a file of its own beside the executable, loaded by the
// first request; without a usable one each request fails, the program stays.
TEST_F(SignInApp, AMissingOrBrokenHttpClientFileFailsTheRequestWithItsLoadError) {
  // A null http_file leaves the library file out; a text writes that text in its place.
  struct Case {
    const char* what;
    std::optional<std::string> http_file;
  };
  const std::filesystem::path built = default_app_binary();
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"not a library", "not a library\n"}}) {
    SCOPED_TRACE(c.what);
    auto entry = credential_entry();
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(entry.value().set_password(identity_.issue_bearer_token()).ok());
    // Each case gets its own folder beside the test's environment, so the two cases never share
    // files.
    const auto folder = env_.dir().path() / (std::string("program-") + (c.http_file ? "broken" : "missing"));
    std::filesystem::create_directories(folder);
    // Only the executable and the app library are copied; the HTTP client file is left to the
    // case.
    for (const auto& file : {built, built.parent_path() / "zunder-builder-app.so"})
      std::filesystem::copy_file(file, folder / file.filename());
    if (c.http_file) {
      // The text is written under the library's name, so loading it fails as it would for a broken
      // library.
      std::ofstream(folder / "zunder-builder-http.so") << *c.http_file;
    }
    auto options = env_.options(identity_.origin(), kNoBuilder);
    // The program runs from the folder, so it looks for its HTTP client beside that copy.
    options.program = (folder / built.filename()).string();
    start(options);
    const std::string status = status_after(std::string(kStatus) + ".startsWith('Signed in,')");
    // The status has to begin with the load error and the full path of the file it tried to load.
    EXPECT_EQ(status.rfind("Signed in, but the identity service is unreachable: "
                           "failed to load the program's HTTP client: " + (folder / "zunder-builder-http.so").string(), 0),
              0u)
        << status;
    EXPECT_TRUE(signed_in_look());
    EXPECT_TRUE(app_->running()) << app_->describe();
    // Loading fails before any request is sent, so the service sees none.
    EXPECT_TRUE(identity_.server().requests_to("/api/auth/token").empty());
    // The process ends before the next case stores its token and starts another.
    app_.reset();
  }
}

TEST_F(SignInApp, RefusedJwtAndFailedSignOutAreShownWithTheirTexts) {
  auto entry = credential_entry();
  ASSERT_TRUE(entry.ok());
  // The fake service does not know this bearer, so minting the JWT answers 401.
  ASSERT_TRUE(entry.value().set_password("bearer-the-service-does-not-know").ok());
  start(env_.options(identity_.origin(), kNoBuilder));
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in,')"),
            "Signed in, but the identity service is unreachable: could not mint a JWT: HTTP 401 Unauthorized");

  // A second matching item makes every store operation fail. Its extra
  // attribute keeps the keyring from taking it as a replacement of ours.
  auto planted = run_command({"secret-tool", "store", "--label=copy", "service", "app.corvane.builder",
                              "username", "session", "target", "default", "copy", "2"},
                             10s, CommandOptions{.input = "other"});
  // planted.value().err is read only when the command ran, and planted.error() only when it did
  // not.
  ASSERT_TRUE(planted.ok() && planted.value().status == 0) << (planted.ok() ? planted.value().err : planted.error());
  ASSERT_TRUE(app_->eval("document.getElementById('sign-out').click(); true").ok());
  const std::string status = status_after(std::string(kStatus) + ".startsWith('Sign-out failed')");
  // The keyring's error text is passed through with the matching-item count of 2.
  EXPECT_EQ(status.rfind("Sign-out failed: Entry is matched by 2 credentials: ", 0), 0u) << status;
  EXPECT_TRUE(signed_in_look());
  // The failed store operation ends the sign-out before the service's sign-out endpoint is asked.
  EXPECT_TRUE(identity_.server().requests_to("/api/auth/sign-out").empty());
  (void)run_command({"secret-tool", "clear", "service", "app.corvane.builder", "username", "session"}, 10s);
}

TEST_F(SignInApp, EventsSwitchTheLookAndShowMarkupLiterally) {
  start(env_.options(identity_.origin(), kNoBuilder));
  ASSERT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  // The payload is pasted into the script as a JavaScript literal, hence the quoted string below.
  auto emit = [&](const std::string& event, const std::string& payload) {
    auto r = app_->eval("__ZUNDER_IPC__.invoke('plugin:event|emit', {event: '" + event +
                        "', payload: " + payload + "})");
    ASSERT_TRUE(r.ok()) << r.error();
  };
  emit("signed-in", "null");
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in.')"), "Signed in. Opening the builder\u2026");
  EXPECT_TRUE(signed_in_look());

  emit("sign-in-error", "'<b>bold</b> & <i>x</i>'");
  EXPECT_EQ(status_after(std::string(kStatus) + ".startsWith('Sign-in failed')"),
            "Sign-in failed: <b>bold</b> & <i>x</i>");
  // No child elements means the message was set as text, with no markup parsed from it.
  auto markup = app_->eval("document.getElementById('status').children.length");
  ASSERT_TRUE(markup.ok());
  EXPECT_EQ(markup.value(), 0);
  EXPECT_FALSE(signed_in_look());

  // Signing in again first makes the signed-out status afterwards a real change.
  emit("signed-in", "null");
  ASSERT_EQ(status_after(std::string(kStatus) + ".startsWith('Signed in.')"), "Signed in. Opening the builder\u2026");
  emit("signed-out", "null");
  EXPECT_EQ(status_after(std::string(kStatus) + " === 'Not signed in.'"), "Not signed in.");
  EXPECT_FALSE(signed_in_look());
}

// What the page gets back from one command.
class RecordedReply final : public ReplyChannel::Sink {
 public:
  // Only the last envelope is kept; each case below uses a fresh sink.
  void deliver(std::string envelope) override { envelope_ = std::move(envelope); }
  const std::string& envelope() const { return envelope_; }

 private:
  std::string envelope_;
};

// `sign_in_start` as the shell hands it to the program: the provider is read
// before a sign-in is recorded or anything is opened.
TEST(SignInStartCommand, AWrongProviderIsRefusedFirstAndARightOneReachesTheAuthorisationAddress) {
  AppEnvironment env;
  // Nothing is contacted at this origin; it only has to appear at the start of the opened address.
  const AppOptions options = env.options("http://127.0.0.1:9");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The command reads its settings from this process's environment, so the option's variables are
  // set here, with a null value unsetting the variable.
  for (const auto& [name, value] : options.env) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  // Every refusal starts with this prefix, naming the argument and the command.
  const std::string refused = "invalid args `provider` for command `sign_in_start`: ";
  struct Case {
    std::string what;
    CommandPayload args;
    std::string error;                  // empty: resolved with null
    std::optional<std::string> ending;  // of the address handed to the browser
  } cases[] = {
      {"a number", {nlohmann::json{{"provider", 5}}, {}},
       refused + "invalid type: integer `5`, expected a string", {}},
      {"a boolean", {nlohmann::json{{"provider", true}}, {}},
       refused + "invalid type: boolean `true`, expected a string", {}},
      {"a list", {nlohmann::json{{"provider", {"github"}}}, {}},
       refused + "invalid type: sequence, expected a string", {}},
      {"a bytes payload", {nullptr, std::vector<uint8_t>{'{', '}'}},
       refused + "command sign_in_start expected a value for key provider but the IPC call used a bytes payload", {}},
      {"a plain provider", {nlohmann::json{{"provider", "github"}}, {}}, "", "%2Fcallback&provider=github"},
      {"an empty provider", {nlohmann::json{{"provider", ""}}, {}}, "", "%2Fcallback&provider="},
      {"a blank and an accent", {nlohmann::json{{"provider", "a b\u00e9"}}, {}}, "", "&provider=a%20b%C3%A9"},
      {"none", {nlohmann::json::object(), {}}, "", "&redirect_uri=app.corvane.builder%3A%2F%2Fauth%2Fcallback"},
  };
  // A log not yet written yields no lines instead of a failure.
  auto opened_lines = [&] {
    auto log = read_text_file(env.opener_log());
    std::vector<std::string> lines;
    std::istringstream in(log.ok() ? log.value() : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // A bare AppCore is enough, since the command needs no window or page.
  AppHandle app(std::make_shared<AppCore>());
  // opened counts the log lines already matched to earlier cases.
  size_t opened = 0;
  for (const auto& c : cases) {
    // The store size is read before the call, so each case measures only its own change.
    const size_t pending = pending_sign_in_store().size();
    auto reply = std::make_shared<RecordedReply>();
    // True from dispatch_command is asserted, so every case is known to reach the command.
    ASSERT_TRUE(dispatch_command(InvokeRequest{"sign_in_start", c.args, ReplyChannel(reply), app,
                                               WebviewWindow(nullptr)}));
    // A refused provider gives an error envelope, records no sign-in and opens nothing.
    if (!c.ending) {
      EXPECT_EQ(nlohmann::json::parse(reply->envelope()),
                (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.what;
      EXPECT_EQ(pending_sign_in_store().size(), pending) << c.what;
      EXPECT_EQ(opened_lines().size(), opened) << c.what;
      continue;
    }
    // An accepted call resolves with null, and the sign-in it records adds exactly one entry.
    EXPECT_EQ(reply->envelope(), R"({"ok":true,"value":null})") << c.what;
    EXPECT_EQ(pending_sign_in_store().size(), pending + 1) << c.what;
    // The opener does not wait for its handler.
    ASSERT_TRUE(wait_until([&] { return opened_lines().size() == opened + 1; }, 10s)) << c.what;
    // The address is taken by index, so each case checks only the line it caused.
    const std::string address = opened_lines()[opened++];
    EXPECT_EQ(address.rfind("http://127.0.0.1:9/native/authorize?response_type=code&code_challenge=", 0), 0u)
        << address;
    EXPECT_TRUE(address.ends_with(*c.ending)) << c.what << ": " << address;
    std::smatch state;
    // The '&' after the state means the state is followed by redirect_uri, not the last parameter.
    ASSERT_TRUE(std::regex_search(address, state, std::regex("&state=([A-Za-z0-9_-]{43})&"))) << address;
    // The sign-in is recorded under the same state the browser is sent, which the callback later
    // has to match.
    EXPECT_TRUE(pending_sign_in_store().contains(state[1].str())) << c.what;
  }
  // A handler started for a refused call would have written by now.
  std::this_thread::sleep_for(1s);
  // The count must still equal the accepted cases, so no refused call opened anything late.
  EXPECT_EQ(opened_lines().size(), opened);
  // Restoring every saved variable keeps this test's settings out of later tests in this process.
  for (const auto& [name, value] : saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace zb::test

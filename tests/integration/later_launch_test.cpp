/*
 * Integration tests for what a second launch of the program does while an instance is already
 * running: it hands its arguments and working directory over the session bus, and the running
 * instance completes sign-ins from callback addresses, announces each launch to its start page and
 * brings its window back. The LaterLaunch fixture starts one instance with a stub token endpoint,
 * waits for its start page and installs listeners that record sign-in events in arrival order.
 * Each test then starts later launches and checks those events, the endpoint's requests and the
 * stored credential. LaterLaunchRecorder takes the running instance's place on the bus for the
 * tests that check what a launch sends. WindowManager and look_of let one test watch minimising
 * and focus through X command-line tools.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "oauth/credential_store.h"
#include "oauth/pkce.h"
#include "base/glib_ptr.h"
#include "support/app_env.h"
#include "support/app_process.h"
#include "support/desktop_tools.h"
#include "support/test_http_server.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

// Runs a command for at most ten seconds and gives its standard output only when it ran and exited
// with status 0. A failed start, a nonzero exit and empty output all come back as the same empty
// string.
std::string command_output(const std::vector<std::string>& argv) {
  auto output = run_command(argv, 10s);
  return output.ok() && output.value().status == 0 ? output.value().out : std::string();
}

// A real window manager on the session's display, for the one test that needs
// windows to be minimised and brought back; the other tests work out their
// clicks from bare, unmanaged windows.
class WindowManager {
 public:
  // Standard input comes from /dev/null, and stdout and stderr both go to the log, so a failed
  // take-over can be reported with the window manager's own words.
  static Result<std::unique_ptr<WindowManager>> start(const std::filesystem::path& log) {
    UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (in.get() < 0 || out.get() < 0) return make_error("cannot open the window manager's streams");
    // Started as a process group leader so that the destructor can end the manager together with
    // anything it spawned.
    auto pid = spawn_group_leader({"openbox", "--sm-disable"}, environment_with({}), {}, in.get(),
                                  out.get(), out.get());
    if (!pid) return std::move(pid).take_error();
    // Built with new because the constructor is private. From here on, an early return destroys
    // wm, which ends the started process group.
    std::unique_ptr<WindowManager> wm(new WindowManager(pid.value()));
    // It has taken over once its check window names it.
    const bool up = wait_until(
        [&] {
          std::smatch id;
          // Polls the root window's check property, pulls out the hex window id it points to, and
          // reads that window's name. Until both properties exist, the regex misses and the check
          // returns false.
          const std::string root = command_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
          if (!std::regex_search(root, id, std::regex("window id # (0x[0-9a-f]+)"))) return false;
          return command_output({"xprop", "-id", id[1].str(), "_NET_WM_NAME"}).find("\"Openbox\"") !=
                 std::string::npos;
        },
        20s, 100ms);
    // After 20 seconds of polling every 100 ms without a match, the error carries the log text, or
    // nothing if the log cannot be read.
    if (!up) {
      auto text = read_text_file(log);
      return make_error("openbox did not take over the display: " + (text.ok() ? text.value() : ""));
    }
    return wm;
  }
  // Gives the process group up to five seconds to end.
  ~WindowManager() { end_process_group(pid_, 5s); }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  explicit WindowManager(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Stands in for the running instance: owns the hand-over name on the session
// bus and keeps what every later launch sends.
class LaterLaunchRecorder {
 public:
  // One ExecuteCallback request: the argument list and the working directory string exactly as
  // they arrived.
  struct Call {
    std::vector<std::string> argv;
    std::string cwd;
  };

  // Blocks until the serving thread has either taken the bus name or given up, so owned() is final
  // once construction returns.
  LaterLaunchRecorder() {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    // ready is captured by reference. This works because the constructor waits on its future
    // below, and serve uses ready only once, to set it.
    thread_ = std::thread([this, &ready] { serve(ready); });
    owned_ = owned.get();
  }
  ~LaterLaunchRecorder() {
    // Setting stop_ alone would not end a blocking iteration, so the context is woken to make the
    // loop check the flag again. When the name was never owned, the loop never ran and join just
    // waits for serve to finish cleaning up.
    stop_ = true;
    g_main_context_wakeup(context_.get());
    thread_.join();
  }
  LaterLaunchRecorder(const LaterLaunchRecorder&) = delete;
  LaterLaunchRecorder& operator=(const LaterLaunchRecorder&) = delete;

  bool owned() const { return owned_; }
  // Returns a copy taken under the lock, because on_call appends from the serving thread.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr char kName[] = "app.corvane.builder.SingleInstance";
  static constexpr char kPath[] = "/app/corvane/builder/SingleInstance";

  // Answers every method on the object with an empty reply, but records only ExecuteCallback.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<LaterLaunchRecorder*>(data);
    if (g_strcmp0(method, "ExecuteCallback") == 0) {
      GVariantIter* iter = nullptr;
      const gchar* cwd = nullptr;
      // The "as" part yields an iterator that must be freed. The "&s" part yields a cwd pointer
      // borrowed from parameters, so it is copied into the Call before the handler returns.
      g_variant_get(parameters, "(as&s)", &iter, &cwd);
      Call call{{}, cwd};
      const gchar* arg = nullptr;
      while (g_variant_iter_next(iter, "&s", &arg)) call.argv.emplace_back(arg);
      g_variant_iter_free(iter);
      // The lock is taken only for the append, after all the parsing is done.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(std::promise<bool>& ready) {
    // Pushing context_ as the thread default makes the connection and the registered object
    // dispatch their calls on this thread's loop rather than the global default context.
    g_main_context_push_thread_default(context_.get());
    bool owned = false;
    GErrorOut error;
    // If the session bus address cannot be found, address is null and the whole setup is skipped,
    // so ready reports false.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    // A connection of our own, so closing it gives the name back.
    auto connection = GObjectPtr<GDBusConnection>::adopt(
        address ? g_dbus_connection_new_for_address_sync(
                      address.get(),
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, error.out())
                : nullptr);
    guint object = 0;
    if (connection) {
      // Static so that the table outlives the registration. Only method calls are handled; there
      // are no property getters or setters.
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
          "<arg type='as' name='argv' direction='in'/><arg type='s' name='cwd' direction='in'/>"
          "</method></interface></node>",
          nullptr);
      // this is passed as the user data that on_call casts back to the recorder.
      object = g_dbus_connection_register_object(connection.get(), kPath, node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // Asks the bus daemon for the hand-over name with flag value 4 and waits without a time
      // limit for the reply.
      GVariantPtr reply(g_dbus_connection_call_sync(
          connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr));
      guint32 result = 0;
      if (reply) g_variant_get(reply.get(), "(u)", &result);
      // The recorder counts as owning the name only when the object was registered and RequestName
      // returned the code 1. Any other code, or a failed call, leaves owned false.
      owned = object != 0 && result == 1;
    }
    ready.set_value(owned);
    while (owned && !stop_) g_main_context_iteration(context_.get(), TRUE);
    if (object != 0) g_dbus_connection_unregister_object(connection.get(), object);
    // Closing this private connection releases the name on the bus, so a later recorder or
    // instance can take it.
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(context_.get());
  }

  // Declared first, so the context exists before the serving thread is started in the constructor
  // body.
  GMainContextPtr context_{g_main_context_new()};
  std::atomic<bool> stop_{false};
  bool owned_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// What the window manager and the X server say about one window.
struct WindowLook {
  std::string wm_state;  // "Normal", "Iconic", or "" while unmanaged
  bool viewable = false;
  bool active = false;
  // The defaulted comparison lets wait_for_look compare a whole look at once and lets gtest print
  // both sides.
  bool operator==(const WindowLook&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WindowLook& look) {
  return out << "{state " << (look.wm_state.empty() ? "none" : look.wm_state)
             << (look.viewable ? ", viewable" : ", not viewable")
             << (look.active ? ", active}" : ", not active}");
}

// Makes three separate tool calls, so the three fields are read at slightly different moments. Any
// tool failure simply reads as no state, not viewable or not active.
WindowLook look_of(unsigned long window) {
  const std::string id = std::to_string(window);
  WindowLook look;
  std::smatch state;
  const std::string wm_state = command_output({"xprop", "-id", id, "WM_STATE"});
  if (std::regex_search(wm_state, state, std::regex("window state: (\\w+)"))) look.wm_state = state[1].str();
  look.viewable = command_output({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos;
  const std::string active = command_output({"xdotool", "getactivewindow"});
  // The active window id is printed in decimal, so it is parsed in base 10 and compared with the
  // numeric window id.
  look.active = !active.empty() && std::strtoul(active.c_str(), nullptr, 10) == window;
  return look;
}

// Waits until the window looks as `wanted` and gives what was seen last.
WindowLook wait_for_look(unsigned long window, const WindowLook& wanted) {
  // The result of wait_until is ignored on purpose. Callers compare the returned look with wanted,
  // so a timeout shows the last look seen, e.g. "{state Iconic, not viewable, not active}".
  WindowLook seen;
  wait_until([&] { return (seen = look_of(window)) == wanted; }, 20s, 100ms);
  return seen;
}

// Collects, in the start page, every event of the sign-in road in arrival order.
constexpr char kRecordEvents[] = R"((() => {
  window.__events = [];
  const ipc = window.__ZUNDER_IPC__;
  return Promise.all(['signed-in', 'sign-in-error', 'deep-link-received'].map(name =>
    ipc.invoke('plugin:event|listen', {event: name, target: {kind: 'Any'},
      handler: ipc.transformCallback(e => window.__events.push([e.event, e.payload]))})));
})())";

// The body of the stub token endpoint's reply. TearDown checks that this string never reaches the
// start page.
constexpr char kIssuedBearer[] = "bearer-from-exchange";

class LaterLaunch : public ::testing::Test {
 protected:
  // A stored credential from an earlier run would change what the start page says, so it is
  // removed before the instance starts.
  void SetUp() override {
    clear_entry();
    // Every successful exchange in these tests gets the same bearer token back.
    identity_.reply("POST", "/native/token", 200, std::string(R"({"token":")") + kIssuedBearer + "\"}");
    auto started = AppProcess::start(env_.options(identity_.origin(), "not an address"));
    ASSERT_TRUE(started.ok()) << started.error();
    app_ = std::move(started).value();
    ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent === 'Not signed in.'").ok())
        << app_->describe();
    // The listeners are installed only after the start page has settled, so the recorded events
    // come only from the test's own actions.
    ASSERT_TRUE(app_->eval(kRecordEvents).ok());
  }
  void TearDown() override {
    // Whatever reached the start page, the bearer token was never part of it.
    if (app_ && !HasFatalFailure()) {
      auto events = app_->eval("window.__events");
      EXPECT_TRUE(events.ok()) << events.error();
      // dump() serialises all recorded events and their payloads, so the token is searched for
      // anywhere in them.
      if (events.ok()) EXPECT_EQ(events.value().dump().find(kIssuedBearer), std::string::npos) << events.value();
    }
    clear_entry();
  }
  static void clear_entry() {
    // Deletion errors are ignored; when no entry can be obtained, nothing is done.
    if (auto entry = credential_entry(); entry.ok()) (void)entry.value().delete_credential();
  }

  // Starts a sign-in and gives back the state and challenge the browser got.
  std::pair<std::string, std::string> start_sign_in() {
    // Starting the sign-in makes the app hand an authorisation address to the stub browser opener,
    // which appends it to its log.
    auto r = app_->eval("__ZUNDER_IPC__.invoke('sign_in_start')");
    EXPECT_TRUE(r.ok()) << r.error();
    auto log = read_text_file(env_.opener_log());
    EXPECT_TRUE(log.ok());
    std::smatch m;
    std::string text = log.ok() ? log.value() : "";
    // The address this call handed to the browser: the log's last line.
    if (!text.empty()) text.pop_back();
    // With the trailing newline dropped, the text after the last newline is the last line.
    // Example: "a\nb\n" becomes "a\nb", and rfind gives 1, so "b" is kept. With a single line,
    // rfind is npos and npos + 1 wraps to 0, which keeps the whole text.
    text = text.substr(text.rfind('\n') + 1);
    // The pattern expects code_challenge before state. Group 2 (state) is returned first and group
    // 1 (challenge) second.
    EXPECT_TRUE(std::regex_search(text, m, std::regex("code_challenge=([^&]+).*state=([^&]+)"))) << text;
    return {m[2].str(), m[1].str()};
  }

  // Uses the same options as the running instance, so the launch finds it and hands over. A launch
  // must exit within 30 seconds and write nothing to stderr. The return value is its exit status,
  // or -1 when it could not start or did not exit.
  int later_launch(std::vector<std::string> args) {
    auto options = env_.options(identity_.origin(), "not an address");
    options.args = std::move(args);
    auto later = AppProcess::start(options);
    EXPECT_TRUE(later.ok()) << later.error();
    if (!later.ok()) return -1;
    auto status = later.value()->wait_exit(30s);
    EXPECT_TRUE(status.has_value()) << later.value()->describe();
    EXPECT_EQ(later.value()->stderr_text(), "");
    return status.value_or(-1);
  }

  nlohmann::json events_once(size_t count) {
    // Waits until at least count events are recorded.
    auto ok = app_->wait_for("window.__events.length >= " + std::to_string(count));
    EXPECT_TRUE(ok.ok()) << ok.error();
    // Give a second delivery the chance to show up if there is one.
    std::this_thread::sleep_for(1500ms);
    auto events = app_->eval("window.__events");
    // Gives null JSON if the events cannot be read.
    return events.ok() ? events.value() : nlohmann::json();
  }

  AppEnvironment env_;
  TestHttpServer identity_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(LaterLaunch, CallbackOfALaterLaunchCompletesTheSignInOnce) {
  auto [state, challenge] = start_sign_in();
  const std::string callback = "app.corvane.builder://auth/callback?code=C&state=" + state;
  EXPECT_EQ(later_launch({callback}), 0);

  // The launch delivers its callback twice, so two events are awaited, followed by a pause long
  // enough for a duplicate to show.
  auto events = events_once(2);
  ASSERT_TRUE(identity_.wait_for("/native/token", 1, 10s));
  ASSERT_TRUE(app_->wait_for("window.__events.some(e => e[0] === 'signed-in')").ok());
  // Events are read again after signed-in has been seen, so the counts below include it.
  events = app_->eval("window.__events").value();
  // One exchange, one "signed-in", no error: the second delivery of the same
  // hand-over is not handled again.
  const auto exchanges = identity_.requests_to("/native/token");
  ASSERT_EQ(exchanges.size(), 1u);
  auto body = nlohmann::json::parse(exchanges[0].body);
  EXPECT_EQ(body["code"], "C");
  // The verifier sent to the endpoint must hash to the challenge the browser was given. This ties
  // the exchange to the sign-in started above.
  EXPECT_EQ(s256_challenge(body["code_verifier"].get<std::string>()), challenge);
  // The whole body is compared too, so no field other than code and code_verifier may be sent, and
  // the key order is fixed.
  EXPECT_EQ(exchanges[0].body, R"({"code":"C","code_verifier":")" +
                                   body["code_verifier"].get<std::string>() + "\"}");
  int signed_in = 0, errors = 0;
  for (const auto& e : events) {
    if (e[0] == "signed-in") {
      ++signed_in;
      // A successful sign-in carries a null payload, so no token can travel with the event.
      EXPECT_TRUE(e[1].is_null()) << e;
    }
    if (e[0] == "sign-in-error") ++errors;
  }
  EXPECT_EQ(signed_in, 1) << events;
  EXPECT_EQ(errors, 0) << events;
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), std::optional<std::string>("bearer-from-exchange"));
  EXPECT_EQ(app_->eval("document.getElementById('status').textContent").value(),
            "Signed in. Opening the builder\u2026");

  // The same callback again, from a new launch: the state is used up.
  EXPECT_EQ(later_launch({callback}), 0);
  ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent.startsWith('Sign-in failed')").ok());
  EXPECT_EQ(app_->eval("document.getElementById('status').textContent").value(),
            "Sign-in failed: unknown or already-consumed sign-in state");
  EXPECT_EQ(identity_.requests_to("/native/token").size(), 1u);
}

// The files mapped into a process whose names contain `part`.
std::set<std::string> mapped_files(pid_t pid, std::string_view part) {
  // A set, so a file mapped in several segments is listed once.
  std::set<std::string> files;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_TRUE(maps) << "cannot read the maps of pid " << pid;
  for (std::string line; std::getline(maps, line);) {
    // In a /proc maps line the path, when present, starts at the first slash. Lines without a
    // path, such as anonymous mappings, have no slash and are skipped.
    const auto slash = line.find('/');
    // part is searched for only from the slash onward, so it must be in the file path.
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

TEST_F(LaterLaunch, TheStartPageNeedsNoLibcurlAndTheFirstRequestLoadsIt) {
  // SetUp waited for the start page to say that no token is stored.
  EXPECT_EQ(mapped_files(app_->pid(), "libcurl"), std::set<std::string>()) << app_->describe();
  // Before sign-in, even the broader name without ".so" must not be mapped.
  EXPECT_EQ(mapped_files(app_->pid(), "zunder-builder-http"), std::set<std::string>());

  auto [state, challenge] = start_sign_in();
  EXPECT_EQ(later_launch({"app.corvane.builder://auth/callback?code=C&state=" + state}), 0);
  ASSERT_TRUE(app_->wait_for("window.__events.some(e => e[0] === 'signed-in')").ok()) << app_->describe();
  EXPECT_EQ(identity_.requests_to("/native/token").size(), 1u);
  auto stored = read_bearer_token();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), std::optional<std::string>("bearer-from-exchange"));
  // After an exchange, both libraries must be mapped.
  EXPECT_NE(mapped_files(app_->pid(), "libcurl"), std::set<std::string>());
  EXPECT_NE(mapped_files(app_->pid(), "zunder-builder-http.so"), std::set<std::string>());
}

// One callback, one announcement: a failure is told once, with its own reason,
// although the launch delivers the callback twice.
TEST_F(LaterLaunch, AFailedCallbackIsAnnouncedOnceWithItsReason) {
  struct Case {
    const char* what;
    bool refuse_exchange;
    // Appended right after the state, so an empty query leaves the callback with no code.
    std::string query;  // after the state's pair
    std::string reason;
    size_t exchanges;
  } cases[] = {
      {"a callback without a code", false, "", "sign-in callback was missing its code or state", 0},
      {"a refused exchange", true, "&code=C", "token exchange failed: HTTP 400 Bad Request", 1},
  };
  size_t launches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stub's reply is replaced from here on. The first case keeps the 200 reply, but with no
    // code it never reaches the endpoint.
    if (c.refuse_exchange) identity_.reply("POST", "/native/token", 400, R"({"error":"invalid_grant"})");
    // Per-case baselines, so each case checks only what it added.
    const size_t exchanges = identity_.requests_to("/native/token").size();
    auto before = app_->eval("window.__events.length");
    ASSERT_TRUE(before.ok()) << before.error();
    auto [state, challenge] = start_sign_in();
    // A failed callback must still exit with status 0.
    EXPECT_EQ(later_launch({"app.corvane.builder://auth/callback?state=" + state + c.query}), 0);
    const std::string failed = "Sign-in failed: " + c.reason;
    ASSERT_TRUE(app_->wait_for("document.getElementById('status').textContent === " + nlohmann::json(failed).dump())
                    .ok())
        << app_->describe();
    // Announced after everything the failed launch's own hand-over emitted.
    EXPECT_EQ(later_launch({}), 0);
    // Counted across cases because the events are never cleared: 2 after the first case, 4 after
    // the second.
    launches += 2;
    ASSERT_TRUE(app_->wait_for("window.__events.filter(e => e[0] === 'deep-link-received').length === " +
                               std::to_string(launches)).ok());

    auto events = app_->eval("window.__events.slice(" + before.value().dump() + ")");
    ASSERT_TRUE(events.ok()) << events.error();
    std::vector<nlohmann::json> errors;
    for (const auto& e : events.value()) {
      EXPECT_NE(e[0], "signed-in") << events.value();
      if (e[0] == "sign-in-error") errors.push_back(e[1]);
    }
    // Exactly one error with exactly this reason, even though the callback was delivered twice.
    EXPECT_EQ(errors, std::vector<nlohmann::json>{c.reason}) << events.value();
    EXPECT_EQ(app_->eval("document.getElementById('status').textContent").value(), failed);
    EXPECT_EQ(identity_.requests_to("/native/token").size(), exchanges + c.exchanges);
    auto stored = read_bearer_token();
    ASSERT_TRUE(stored.ok());
    // A failed sign-in stores no token.
    EXPECT_EQ(stored.value(), std::nullopt);
  }
}

TEST_F(LaterLaunch, EveryLaterLaunchIsAnnouncedWithItsWholeArgumentList) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}},
      {{"--some-flag", "two words", "quote\"back\\slash"}},
      {{"https://example.com/not-our-scheme"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(later_launch(c.args), 0);
    ++seen;
    // seen counts launches across cases, and each launch adds exactly one deep-link-received, so
    // its payload is at index seen - 1.
    ASSERT_TRUE(app_->wait_for("window.__events.filter(e => e[0] === 'deep-link-received').length >= " +
                               std::to_string(seen)).ok());
    auto events = app_->eval("window.__events.filter(e => e[0] === 'deep-link-received')").value();
    const auto& argv = events[seen - 1][1];
    ASSERT_TRUE(argv.is_array());
    // The payload is the whole argument list with the program path first. For the second case that
    // is 4 entries.
    ASSERT_EQ(argv.size(), c.args.size() + 1) << argv;
    EXPECT_EQ(std::filesystem::path(argv[0].get<std::string>()).filename(), "zunder-builder");
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(argv[i + 1], c.args[i]);
  }
  // None of them was taken for a sign-in.
  EXPECT_TRUE(identity_.requests_to("/native/token").empty());
  auto errors = app_->eval("window.__events.filter(e => e[0] === 'sign-in-error').length");
  EXPECT_EQ(errors.value(), 0);
}

// A callback followed by an extra argument is not a lone deep link, yet it must still be exchanged
// once.
TEST_F(LaterLaunch, CallbackWithFurtherArgumentsIsHandledOnceThroughTheAnnouncement) {
  auto [state, challenge] = start_sign_in();
  EXPECT_EQ(later_launch({"app.corvane.builder://auth/callback?code=C&state=" + state, "extra"}), 0);
  ASSERT_TRUE(identity_.wait_for("/native/token", 1, 10s));
  ASSERT_TRUE(app_->wait_for("window.__events.some(e => e[0] === 'signed-in')").ok());
  // A pause so that a late second exchange would be counted.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(identity_.requests_to("/native/token").size(), 1u);
  EXPECT_EQ(app_->eval("window.__events.filter(e => e[0] === 'sign-in-error').length").value(), 0);
}

// Step one of a hand-over: only the program with one absolute address of our
// scheme makes a deep link, announced as the URL parser writes it.
TEST_F(LaterLaunch, OnlyALoneAddressOfOurSchemeIsAnnouncedAsTheNewDeepLink) {
  // A second listener, for the deep-link event that only a lone address of the app's scheme should
  // trigger.
  ASSERT_TRUE(app_->eval(R"((() => {
    window.__new_urls = [];
    const ipc = window.__ZUNDER_IPC__;
    return ipc.invoke('plugin:event|listen', {event: 'deep-link-new-url', target: {kind: 'Any'},
      handler: ipc.transformCallback(e => window.__new_urls.push(e.payload))});
  })())").ok());
  const std::string callback = "app.corvane.builder://auth/callback?code=C&state=S";
  const nlohmann::json none;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    // The expected payload: an array holding the address as the URL parser writes it.
    nlohmann::json announced;  // null: nothing
  } cases[] = {
      {"the program alone", {}, none},
      {"the program and our address", {callback}, nlohmann::json::array({callback})},
      {"our address written otherwise", {"APP.Corvane.Builder://auth/x/../callback?code=C"},
       nlohmann::json::array({"app.corvane.builder://auth/callback?code=C"})},
      {"our address and one more", {callback, "extra"}, none},
      {"another scheme", {"https://example.com/auth/callback?code=C&state=S"}, none},
      {"a relative address", {"auth/callback?code=C&state=S"}, none},
  };
  // received counts every launch; announced counts only the launches expected to add a URL.
  size_t received = 0, announced = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(later_launch(c.args), 0) << c.what;
    ++received;
    ASSERT_TRUE(app_->wait_for("window.__events.filter(e => e[0] === 'deep-link-received').length >= " +
                               std::to_string(received)).ok()) << c.what;
    // The deep link is announced before "deep-link-received", on the same
    // thread, so it is in by now if there is one.
    auto urls = app_->eval("window.__new_urls");
    ASSERT_TRUE(urls.ok()) << urls.error();
    if (c.announced.is_null()) {
      // A launch that should announce nothing must leave the list the same length as before.
      EXPECT_EQ(urls.value().size(), announced) << c.what << ": " << urls.value();
      continue;
    }
    // The expected count rises by one, and the new URL must be the last entry.
    ASSERT_EQ(urls.value().size(), ++announced) << c.what << ": " << urls.value();
    EXPECT_EQ(urls.value().back(), c.announced) << c.what;
  }
}

TEST_F(LaterLaunch, BringsBackTheMinimisedWindowAndFocusesIt) {
  // Started inside the test so that only this test runs under a window manager. It ends when wm
  // goes out of scope at the end of the test body.
  auto wm = WindowManager::start(env_.dir() / "openbox.log");
  ASSERT_TRUE(wm.ok()) << wm.error();
  auto window = app_->window_id();
  ASSERT_TRUE(window.ok()) << window.error();
  // The window must first be managed, which WM_STATE "Normal" shows, before it can be minimised.
  ASSERT_TRUE(wait_until([&] { return look_of(window.value()).wm_state == "Normal"; }, 20s, 100ms))
      << "openbox did not take the window on: " << look_of(window.value());

  auto minimise = run_command({"xdotool", "windowminimize", std::to_string(window.value())}, 10s);
  ASSERT_TRUE(minimise.ok() && minimise.value().status == 0)
      << (minimise.ok() ? minimise.value().err : minimise.error());
  // Minimised means iconic, unmapped and not active.
  const WindowLook minimised{"Iconic", false, false};
  ASSERT_EQ(wait_for_look(window.value(), minimised), minimised);

  // A later launch with no arguments must restore the window, map it and make it active.
  EXPECT_EQ(later_launch({}), 0);
  const WindowLook shown{"Normal", true, true};
  EXPECT_EQ(wait_for_look(window.value(), shown), shown);
  // The start page itself must also report focus.
  auto focused = app_->wait_for("document.hasFocus()", 10s);
  EXPECT_TRUE(focused.ok()) << focused.error();

  // Shown but behind another program's window that has the focus: the next
  // launch takes the focus back.
  AppOptions other;
  other.program = "xlogo";
  other.window_title = "xlogo";
  auto logo = AppProcess::start(other);
  ASSERT_TRUE(logo.ok()) << logo.error();
  auto logo_window = logo.value()->window_id();
  ASSERT_TRUE(logo_window.ok()) << logo_window.error();
  const WindowLook behind{"Normal", true, false};
  // The first look is awaited, so the other program's window must have taken the focus before the
  // next launch.
  ASSERT_EQ(wait_for_look(window.value(), behind), behind) << "xlogo did not take the focus";
  EXPECT_EQ(later_launch({}), 0);
  EXPECT_EQ(wait_for_look(window.value(), shown), shown);
}

// The instance's first launch wrote the desktop entry and logged a database update; a later launch
// must repeat neither.
TEST_F(LaterLaunch, LaterLaunchOpensNoWindowAndLeavesTheDesktopEntryAlone) {
  auto before = read_text_file(env_.desktop_command_log());
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_NE(before.value().find("update-desktop-database"), std::string::npos);
  const auto entry = env_.data_home() / "applications" / "zunder-builder-handler.desktop";
  // The entry's modification time is compared after the launch to show it was not rewritten.
  const auto written = std::filesystem::last_write_time(entry);

  EXPECT_EQ(later_launch({"hello"}), 0);
  // The anchored pattern matches only the exact app title. xdotool prints one id per line, so one
  // newline means one window.
  auto windows = run_command({"xdotool", "search", "--name", "^Zunder Builder$"}, 10s);
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(std::count(windows.value().out.begin(), windows.value().out.end(), '\n'), 1)
      << windows.value().out;
  EXPECT_EQ(read_text_file(env_.desktop_command_log()).value(), before.value());
  EXPECT_EQ(std::filesystem::last_write_time(entry), written);
}

// What a later launch hands over, seen from the running instance's side of
// the bus: its arguments, and its working directory only when it can be read
// and is UTF-8.
TEST(LaterLaunchArguments, SendsItsArgumentsAndTheWorkingDirectoryOnlyWhenItIsReadable) {
  LaterLaunchRecorder running;
  ASSERT_TRUE(running.owned()) << "another instance holds the hand-over name";
  // The deep path grows by one 28-character component at a time until it is at least 600
  // characters long.
  TempDir dir("zb-cwd");
  const std::string program = default_app_binary();
  auto deep = dir.path();
  while (deep.string().size() < 600) deep /= "a-folder-name-of-some-length";
  // The last directory's name contains a byte that is not valid UTF-8.
  const auto plain = dir / "plain", gone = dir / "gone", latin1 = dir / "caf\xe9";
  for (const auto& d : {plain, gone, latin1, deep}) std::filesystem::create_directories(d);
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::filesystem::path work_dir;
    std::vector<std::string> sent_argv;
    std::string sent_cwd;
  } cases[] = {
      {"a readable directory", {program, "one"}, plain, {program, "one"}, plain.string()},
      {"a directory deeper than a small buffer", {program}, deep, {program}, deep.string()},
      {"a directory removed under it",
       {"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" two", "sh", gone.string(), program},
       {},
       {program, "two"},
       ""},
      {"a directory whose name is not UTF-8", {program, "three"}, latin1, {program, "three"}, ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    // Each launch gets up to 60 seconds and runs in the case's directory.
    auto launch = run_command(c.argv, 60s, {.work_dir = c.work_dir});
    ASSERT_TRUE(launch.ok()) << c.what << ": " << launch.error();
    EXPECT_EQ(launch.value().status, 0) << c.what << ": " << launch.value().err;
    // The launch exits only after its call has been answered.
    const auto calls = running.calls();
    // Calls accumulate in the recorder, so each case must add exactly one.
    ASSERT_EQ(calls.size(), ++seen) << c.what;
    EXPECT_EQ(calls.back().argv, c.sent_argv) << c.what;
    // An unreadable or non-UTF-8 directory must be sent as an empty string, not left out and not
    // sent as raw bytes.
    EXPECT_EQ(calls.back().cwd, c.sent_cwd) << c.what;
  }
}

// GTK is initialised before the hand-over: a launch that cannot open the
// display ends with GTK's message, also while another instance runs, and
// hands nothing over.
TEST(LaterLaunchWithoutADisplay, EndsWithTheGtkMessageAndHandsNothingOver) {
  LaterLaunchRecorder running;
  ASSERT_TRUE(running.owned()) << "another instance holds the hand-over name";
  // Both display variables are removed from the launch's environment, so it has no display to
  // open.
  auto launch = run_command({default_app_binary(), "one"}, 60s,
                            {.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}});
  ASSERT_TRUE(launch.ok()) << launch.error();
  EXPECT_NE(launch.value().status, 0);
  EXPECT_NE(launch.value().err.find("Failed to initialize gtk backend!"), std::string::npos)
      << launch.value().err;
  // The launch fails before any hand-over, so the recorder has received no calls.
  EXPECT_TRUE(running.calls().empty());
}

}  // namespace
}  // namespace zb::test

// Run under ThreadSanitizer: the one Secret Service client that every thread shares.

#include "oauth/credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "oauth/secret_attributes.h"
#include "support/desktop_tools.h"
#include "support/keyring_bus.h"
#include "support/keyring_fixture.h"
#include "support/keyring_prompt.h"
#include "support/together.h"

namespace zb {
namespace {

namespace sa = secret_attributes;
using namespace std::chrono_literals;
using test::Attributes;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Only the presence of this variable is checked: a copy of this binary started with it set runs
// the one-shot probe below and never reaches the tests.
constexpr char kProbeVariable[] = "ZB_CREDENTIAL_PROBE";
// Likewise, its presence turns a re-executed copy into the long-lived line-by-line client served
// below.
constexpr char kClientVariable[] = "ZB_CREDENTIAL_CLIENT";
// The exact text the store gives when no bus or Secret Service answers. A read reports it bare,
// while a write or delete reports it after "PlatformFailure: ", as the unreachable-bus and restart
// tests expect.
constexpr char kNobodyAnswers[] = "Platform secure storage failure: No DBus session or Secret Service provider found";

// Gives the name that outcome() puts before an error message, so tests can compare whole strings.
// A value outside the listed kinds falls through to "?".
const char* kind_name(CredentialErrorKind kind) {
  switch (kind) {
    case CredentialErrorKind::NoEntry: return "NoEntry";
    case CredentialErrorKind::NoStorageAccess: return "NoStorageAccess";
    case CredentialErrorKind::PlatformFailure: return "PlatformFailure";
    case CredentialErrorKind::BadEncoding: return "BadEncoding";
    case CredentialErrorKind::Ambiguous: return "Ambiguous";
    case CredentialErrorKind::Invalid: return "Invalid";
  }
  return "?";
}

// Works for any result type with ok(), failure().kind and error(). It returns "ok", or the kind
// and the message, e.g. "NoEntry: No matching entry found in secure storage" for a missing entry.
template <class R>
std::string outcome(const R& result) {
  return result.ok() ? "ok" : std::string(kind_name(result.failure().kind)) + ": " + result.error();
}

// Re-executed with kProbeVariable set, this binary uses the store on whatever
// session bus its environment names, prints what happened and leaves before
// any test runs: the session-bus connection is one per process.
[[maybe_unused]] const bool probe_ran = [] {
  // Without the variable, the initializer returns false during static initialization and the
  // binary goes on to run its tests.
  if (!std::getenv(kProbeVariable)) return false;
  auto token = read_bearer_token();
  // Prints the read's error text, "token" or "none", but never the token itself. Unlike the two
  // lines below, the read has no kind prefix, which the expected text in
  // EveryOperationSaysNobodyAnswers relies on.
  std::printf("read: %s\n", !token.ok() ? token.error().c_str() : token.value() ? "token" : "none");
  auto entry = credential_entry();
  std::printf("write: %s\n", outcome(entry.value().set_password("probe-token")).c_str());
  std::printf("delete: %s\n", outcome(entry.value().delete_credential()).c_str());
  std::fflush(stdout);
  // _Exit leaves at once, without running the test main or static destructors, so the parent sees
  // exactly these three lines.
  std::_Exit(0);
}();

// Same three cases as the probe's read, but the token's value is included so the parent can
// compare it, e.g. "token: first".
std::string read_outcome() {
  auto token = read_bearer_token();
  if (!token.ok()) return "error: " + token.error();
  return token.value() ? "token: " + *token.value() : "none";
}

// Re-executed with kClientVariable set, this binary is a long-lived client of
// the store on the bus its environment names: it answers each line read from
// stdin ("read", "reads N" from N threads at once, "write TOKEN", "delete")
// with one line of outcome.
[[maybe_unused]] const bool client_ran = [] {
  // As with the probe, this does nothing unless the variable is set.
  if (!std::getenv(kClientVariable)) return false;
  char buffer[4096];
  // Loops until stdin reaches end of file, which happens once the parent closes its write end
  // (StoreClient's destructor resets to_ first).
  while (std::fgets(buffer, sizeof buffer, stdin)) {
    std::string command(buffer);
    if (command.ends_with('\n')) command.pop_back();
    std::string answer;
    if (command == "read") {
      answer = read_outcome();
    } else if (command.starts_with("reads ")) {
      // The count follows "reads "; e.g. "reads 8" starts 8 threads that each read the store once
      // at the same time.
      const int threads = std::stoi(command.substr(6));
      std::mutex mutex;
      // A set collapses equal outcomes. If every thread agrees, the answer is one outcome; if they
      // disagree, the answer lists the distinct outcomes in sorted order, joined with " | ".
      std::set<std::string> seen;
      together(threads, [&](int) {
        auto read = read_outcome();
        std::lock_guard lock(mutex);
        seen.insert(std::move(read));
      });
      for (const auto& one : seen) answer += (answer.empty() ? "" : " | ") + one;
    } else if (command.starts_with("write ")) {
      // Everything after "write " is the token, spaces included.
      answer = outcome(credential_entry().value().set_password(command.substr(6)));
    } else if (command == "delete") {
      answer = outcome(credential_entry().value().delete_credential());
    } else {
      // An unknown command still gets one line back, so the parent's ask() always has an answer to
      // wait for.
      answer = "unknown command: " + command;
    }
    // Each answer is flushed at once because stdout is a pipe here, and the parent reads one line
    // per command.
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  std::_Exit(0);
}();

// This binary as a client (see client_ran) in the environment `env`, asked one line at a time.
class StoreClient {
 public:
  // Adds client mode to the given environment and makes two close-on-exec pipes, one for the
  // child's stdin and one for its stdout. It then starts /proc/self/exe as a process-group leader.
  // If a pipe or the spawn fails, pid_ stays -1 and every ask() returns "(client not running)".
  explicit StoreClient(test::EnvChanges env) {
    env[kClientVariable] = "1";
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    // The child's ends are held only for the spawn. The parent keeps the write end of one pipe in
    // to_ and the read end of the other in from_.
    test::UniqueFd child_in(to[0]), child_out(from[1]);
    to_ = test::UniqueFd(to[1]);
    from_ = test::UniqueFd(from[0]);
    auto pid = test::spawn_group_leader({std::filesystem::read_symlink("/proc/self/exe").string()},
                                        test::environment_with(env), {}, child_in.get(), child_out.get(),
                                        STDERR_FILENO);
    if (pid.ok()) pid_ = pid.value();
  }
  // The write end is released before the process group is ended, with a 5 s limit.
  ~StoreClient() {
    to_.reset();
    if (pid_ > 0) test::end_process_group(pid_, 5s);
  }
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // The answer to `command`, or a text that says there was none.
  std::string ask(const std::string& command) {
    // One newline-terminated line per command, matching the child's fgets loop.
    const std::string line = command + "\n";
    // A short or failed write counts as no client, and no answer is awaited.
    if (pid_ <= 0 || ::write(to_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "(client not running)";
    // A single 120 s deadline covers every poll and read for this answer, not each one separately.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // pending_ may already hold a complete line left from an earlier read, in which case no read
    // happens at all.
    while (pending_.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{from_.get(), POLLIN, 0};
      // The time left is recomputed each round. Both a timeout and a poll error give "(no
      // answer)".
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return "(no answer)";
      char buffer[4096];
      const ssize_t got = ::read(from_.get(), buffer, sizeof buffer);
      // Zero means the child closed its stdout, for example by exiting; a negative value is a read
      // error.
      if (got <= 0) return "(client ended)";
      pending_.append(buffer, static_cast<size_t>(got));
    }
    // Splits off the first line and keeps the rest, e.g. pending_ "ok\ntoken: x\n" returns "ok"
    // and keeps "token: x\n" for the next ask().
    const size_t end = pending_.find('\n');
    std::string answer = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return answer;
  }

 private:
  test::UniqueFd to_, from_;
  pid_t pid_ = -1;
  std::string pending_;
};

// Matches every item with the store's service attribute whatever its user or target. The fixture
// uses it to find and delete everything a test wrote or planted.
const Attributes kOurs = {{sa::kService, sa::kEntryService}};
// The service, user and target an entry matches by. Written items also carry an application
// attribute, making the four expected at 440 and 655.
const Attributes kExact = {
    {sa::kService, sa::kEntryService}, {sa::kUsername, sa::kEntryUser}, {sa::kTarget, sa::kDefaultTarget}};
// An item without a target attribute; the store treats it as its own only in the default
// collection.
const Attributes kUntargeted = {{sa::kService, sa::kEntryService}, {sa::kUsername, sa::kEntryUser}};

// A fresh entry per call; BadServiceUserOrTargetIsInvalid checks that credential_entry() succeeds.
CredentialEntry entry() { return credential_entry().value(); }

// gnome-keyring gives every item of a keyring it has saved to disk this type,
// shown as an attribute; nobody sent it. Any other "xdg:schema" stays visible.
Attributes as_written(Attributes stored) {
  // Only this one schema value is dropped, so any other schema an item carries still shows up in
  // comparisons.
  if (auto type = stored.find("xdg:schema"); type != stored.end() && type->second == "org.freedesktop.Secret.Generic")
    stored.erase(type);
  return stored;
}

// A failed read is recorded as a test failure and then folded into nullopt, so callers compare
// only the token.
std::optional<std::string> token_or_fail() {
  auto token = read_bearer_token();
  EXPECT_TRUE(token.ok()) << token.error();
  return token.ok() ? token.value() : std::nullopt;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  // Unlocks the default collection before deleting, since a locked-store test may have left it
  // locked. Runs both before and after each test, so every test starts and ends with none of the
  // service's items.
  static void clean() {
    test::unlock_collection(sa::kDefaultCollectionAlias);
    test::delete_items(kOurs);
  }
  static std::vector<test::KeyringItem> stored() { return test::find_items(kOurs); }
};

TEST_F(CredentialStoreTest, WrittenTokenIsStoredAsOneItemAndReadsBack) {
  // The label the store gives an item it creates; it includes the build version, so the
  // expectation follows the build.
  const std::string label = std::string("session@app.corvane.builder:default (zunder-builder credential store v") +
                            build::kVersion + ")";
  const Attributes attributes = {{"application", "zunder-builder"},
                                 {"service", "app.corvane.builder"},
                                 {"target", "default"},
                                 {"username", "session"}};
  // Ordinary text, an empty token, non-ASCII UTF-8, and a NUL inside. The explicit length of 10
  // keeps the NUL and what follows it.
  const std::string tokens[] = {"opaque-bearer-token", "", "tök€n 🙂", std::string("nul\0inside", 10)};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    ASSERT_EQ(outcome(entry().set_password(token)), "ok");
    EXPECT_EQ(token_or_fail(), token);

    auto items = stored();
    ASSERT_EQ(items.size(), 1u);
    // A created item goes to the collection behind the "default" alias.
    EXPECT_EQ(items[0].collection, test::collection_for_alias("default"));
    EXPECT_EQ(items[0].label, label);
    EXPECT_EQ(as_written(items[0].attributes), attributes);
    auto secret = test::read_secret(items[0].path);
    EXPECT_EQ(secret.value, token);
    EXPECT_EQ(secret.content_type, "text/plain");

    ASSERT_EQ(outcome(entry().delete_credential()), "ok");
  }
}

TEST_F(CredentialStoreTest, WritingAgainReplacesOnlyTheSecret) {
  ASSERT_EQ(outcome(entry().set_password("first")), "ok");
  auto before = stored();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(outcome(entry().set_password("second")), "ok");
  auto after = stored();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].path, before[0].path);
  EXPECT_EQ(token_or_fail(), "second");
  test::delete_items(kOurs);

  // An item that some other tool wrote keeps its own label and attributes.
  Attributes foreign = kExact;
  // An item another tool wrote still matches because it carries the three exact attributes. The
  // write replaces its secret and leaves its label and extra attributes alone.
  foreign["application"] = "other-tool";
  foreign["extra"] = "kept";
  std::string path = test::plant_item("default", foreign, "written elsewhere", "old");
  ASSERT_EQ(outcome(entry().set_password("new")), "ok");
  auto items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, path);
  EXPECT_EQ(items[0].label, "written elsewhere");
  EXPECT_EQ(as_written(items[0].attributes), foreign);
  EXPECT_EQ(test::read_secret(path).value, "new");
}

// A read with no entry yields none, but get_password and delete_credential fail with NoEntry;
// no_entry() recognises that failure.
TEST_F(CredentialStoreTest, DeletedOrNeverWrittenEntryIsNone) {
  EXPECT_EQ(token_or_fail(), std::nullopt);
  auto missing = entry().delete_credential();
  EXPECT_TRUE(no_entry(missing));
  EXPECT_EQ(outcome(missing), "NoEntry: No matching entry found in secure storage");
  EXPECT_EQ(outcome(entry().get_password()), "NoEntry: No matching entry found in secure storage");

  ASSERT_EQ(outcome(entry().set_password("short-lived")), "ok");
  ASSERT_EQ(outcome(entry().delete_credential()), "ok");
  EXPECT_EQ(token_or_fail(), std::nullopt);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(no_entry(entry().delete_credential()));
}

// Each case plants two items the store matches equally. Every operation then refuses with
// Ambiguous and the same message.
TEST_F(CredentialStoreTest, TwoMatchingItemsFailEveryOperation) {
  struct Case {
    const char* what;
    std::string first_alias, second_alias;
    Attributes attributes;
  } cases[] = {
      {"same three attributes in two collections", "default", "session", kExact},
      {"two untargeted items in the default collection", "default", "default", kUntargeted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string first = test::plant_item(c.first_alias, c.attributes, "one", "secret-one");
    std::string second = test::plant_item(c.second_alias, c.attributes, "two", "secret-two");

    auto read = entry().get_password();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.failure().kind, CredentialErrorKind::Ambiguous);
    EXPECT_THAT(read.error(), StartsWith("Entry is matched by 2 credentials: ["));
    EXPECT_THAT(read.error(), HasSubstr(first));
    EXPECT_THAT(read.error(), HasSubstr(second));
    // The message names the items' paths but never their secrets.
    EXPECT_THAT(read.error(), Not(HasSubstr("secret-")));
    auto token = read_bearer_token();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), read.error());
    // A write and a delete fail with the same kind and message as the read, instead of picking one
    // item.
    EXPECT_EQ(outcome(entry().set_password("third")), outcome(read));
    EXPECT_EQ(outcome(entry().delete_credential()), outcome(read));

    // Nothing was changed or removed.
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(test::read_secret(first).value, "secret-one");
    EXPECT_EQ(test::read_secret(second).value, "secret-two");
    test::delete_items(kOurs);
  }
}

// An untargeted item in the default collection is found, rewritten in place without gaining a
// target, and deleted.
TEST_F(CredentialStoreTest, UntargetedItemCountsOnlyInTheDefaultCollection) {
  std::string path = test::plant_item("default", kUntargeted, "from an older version", "legacy");
  EXPECT_EQ(token_or_fail(), "legacy");
  ASSERT_EQ(outcome(entry().set_password("renewed")), "ok");
  auto items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, path);
  EXPECT_EQ(as_written(items[0].attributes), kUntargeted);
  EXPECT_EQ(items[0].label, "from an older version");
  EXPECT_EQ(token_or_fail(), "renewed");
  ASSERT_EQ(outcome(entry().delete_credential()), "ok");
  EXPECT_TRUE(stored().empty());

  // In another collection the untargeted item is ignored: the read finds nothing, and the write
  // creates a second item beside it.
  std::string elsewhere = test::plant_item("session", kUntargeted, "not ours to find", "elsewhere");
  EXPECT_EQ(token_or_fail(), std::nullopt);
  ASSERT_EQ(outcome(entry().set_password("mine")), "ok");
  EXPECT_EQ(token_or_fail(), "mine");
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(test::read_secret(elsewhere).value, "elsewhere");
}

// A non-UTF-8 secret gives BadEncoding. read_bearer_token gives the same message without the kind
// prefix.
TEST_F(CredentialStoreTest, SecretThatIsNotUtf8IsReportedNotReturned) {
  test::plant_item("default", kExact, "binary", "\xff\xfe-bytes", "application/octet-stream");
  auto read = entry().get_password();
  EXPECT_EQ(outcome(read), "BadEncoding: Data is not UTF-8 encoded");
  auto token = read_bearer_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "Data is not UTF-8 encoded");

  // Signing in again or out still works on such an item.
  ASSERT_EQ(outcome(entry().set_password("fresh")), "ok");
  EXPECT_EQ(token_or_fail(), "fresh");
  EXPECT_EQ(outcome(entry().delete_credential()), "ok");
}

// After the first write, 4 threads each do 3 writes and 3 reads, 24 operations in all. The number
// of open transfer sessions must stay the same.
TEST_F(CredentialStoreTest, OperationsShareOneTransferSession) {
  ASSERT_EQ(outcome(entry().set_password("token")), "ok");
  const size_t first = test::open_transfer_sessions();
  together(4, [](int) {
    for (int i = 0; i < 3; ++i) {
      (void)entry().set_password("token");
      (void)read_bearer_token();
    }
  });
  EXPECT_EQ(token_or_fail(), "token");
  EXPECT_EQ(test::open_transfer_sessions(), first);
}

// Each case has exactly one bad field. An empty value, a non-UTF-8 value and a value with a NUL
// are all refused at creation with kind Invalid.
TEST(CredentialEntryNames, BadServiceUserOrTargetIsInvalid) {
  struct Case {
    std::string service, user, target, message;
  } cases[] = {
      {"", "session", "default", "Attribute service is invalid: must not be empty"},
      {"app", "", "default", "Attribute username is invalid: must not be empty"},
      {"app", "session", "", "Attribute target is invalid: must not be empty"},
      {"app\xff", "session", "default", "Attribute service is invalid: must be UTF-8 text without NUL characters"},
      {"app", std::string("a\0b", 3), "default",
       "Attribute username is invalid: must be UTF-8 text without NUL characters"},
  };
  for (const auto& c : cases) {
    auto created = CredentialEntry::create(c.service, c.user, c.target);
    EXPECT_EQ(outcome(created), "Invalid: " + c.message);
  }
  auto ours = credential_entry();
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(ours.value().service(), "app.corvane.builder");
  EXPECT_EQ(ours.value().user(), "session");
  EXPECT_EQ(ours.value().target(), "default");
}

// The keyring's prompt is a real window on the session's display, answered by keyboard.
class LockedStoreTest : public CredentialStoreTest {
 protected:
  // The operation runs on its own thread because it blocks until the prompt is answered.
  // answer_unlock_prompt answers it by keyboard and uses the readiness check to see the call
  // return, within 60 s.
  template <class F>
  static auto with_prompt(test::PromptAnswer answer, F operation) {
    auto pending = std::async(std::launch::async, operation);
    bool answered = test::answer_unlock_prompt(
        answer, [&] { return pending.wait_for(0s) == std::future_status::ready; }, 60s);
    EXPECT_TRUE(answered) << "no unlock prompt appeared, or the call didn't return after the answer";
    return pending.get();
  }
};

TEST_F(LockedStoreTest, LockedEntryIsUnlockedThroughThePrompt) {
  // A read gives this text bare; a delete gives it after "NoStorageAccess: ".
  const std::string dismissed = "Couldn't access platform secure storage: Secret Service: unlock prompt was dismissed";
  ASSERT_EQ(outcome(entry().set_password("locked-token")), "ok");
  test::lock_collection("default");
  ASSERT_TRUE(test::collection_locked("default"));

  auto read = with_prompt(test::PromptAnswer::Dismiss, [] { return read_bearer_token(); });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), dismissed);
  auto deleted = with_prompt(test::PromptAnswer::Dismiss, [] { return entry().delete_credential(); });
  EXPECT_EQ(outcome(deleted), std::string("NoStorageAccess: ") + dismissed);
  // A dismissed prompt leaves the collection locked and the item in place.
  EXPECT_TRUE(test::collection_locked("default"));
  EXPECT_EQ(stored().size(), 1u);

  // Entering the password makes the read succeed and leaves the collection unlocked afterwards.
  auto unlocked = with_prompt(test::PromptAnswer::EnterPassword, [] { return read_bearer_token(); });
  ASSERT_TRUE(unlocked.ok()) << unlocked.error();
  EXPECT_EQ(unlocked.value(), "locked-token");
  EXPECT_FALSE(test::collection_locked("default"));
}

// The first write into a locked default collection prompts, then creates the item.
TEST_F(LockedStoreTest, FirstWriteUnlocksTheDefaultCollection) {
  test::lock_collection("default");
  auto written = with_prompt(test::PromptAnswer::EnterPassword, [] { return entry().set_password("created"); });
  ASSERT_EQ(outcome(written), "ok");
  EXPECT_EQ(token_or_fail(), "created");
  EXPECT_EQ(stored().size(), 1u);
}

// Eight first writes race to create the item. Exactly one item must result, with all four
// attributes. Any one of the writes may land last, so only the token's prefix is checked.
TEST_F(CredentialStoreTest, ConcurrentFirstWritesLeaveOneItem) {
  constexpr int kThreads = 8;
  std::vector<std::string> outcomes(kThreads);
  together(kThreads, [&](int i) { outcomes[i] = outcome(entry().set_password("token-" + std::to_string(i))); });
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
  auto items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(as_written(items[0].attributes).size(), 4u);
  auto token = token_or_fail();
  ASSERT_TRUE(token);
  EXPECT_THAT(*token, StartsWith("token-"));
}

// Of 8 deletes racing for one item, exactly one succeeds and the other 7 get NoEntry.
TEST_F(CredentialStoreTest, ConcurrentDeletesRemoveTheEntryOnce) {
  ASSERT_EQ(outcome(entry().set_password("shared")), "ok");
  constexpr int kThreads = 8;
  std::vector<std::string> outcomes(kThreads);
  together(kThreads, [&](int i) { outcomes[i] = outcome(entry().delete_credential()); });
  std::multiset<std::string> seen(outcomes.begin(), outcomes.end());
  EXPECT_EQ(seen.count("ok"), 1u);
  EXPECT_EQ(seen.count("NoEntry: No matching entry found in secure storage"), kThreads - 1u);
  EXPECT_TRUE(stored().empty());
}

TEST_F(CredentialStoreTest, MixedOperationsFromManyThreadsNeverFail) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::mutex mutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(what));
  };
  together(kThreads, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      // Each thread cycles through write, read and delete, starting at a different step, e.g.
      // thread 1 reads first and thread 2 deletes first. A delete's NoEntry and a read finding
      // nothing are expected; any other failure, or a read of a token no thread wrote, is
      // collected.
      switch ((t + round) % 3) {
        case 0:
          if (auto w = entry().set_password("token-" + std::to_string(t)); !w.ok()) fail("write: " + outcome(w));
          break;
        case 1:
          if (auto r = read_bearer_token(); !r.ok()) {
            fail("read: " + r.error());
          } else if (r.value() && !r.value()->starts_with("token-")) {
            fail("read gave " + *r.value());
          }
          break;
        default:
          if (auto d = entry().delete_credential(); !d.ok() && !no_entry(d)) fail("delete: " + outcome(d));
      }
    }
  });
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_LE(stored().size(), 1u);
}

// Runs the probe in a fresh process once for each unreachable bus. The expected output is the bare
// message for the read and "PlatformFailure: " before it for the write and the delete.
TEST(CredentialStoreUnreachable, EveryOperationSaysNobodyAnswers) {
  test::BareBus bare;
  test::DeadBus dead;
  test::TempDir empty("zb-no-bus");
  // Both bus fixtures must have produced an address before they serve as cases.
  ASSERT_FALSE(bare.address().empty());
  ASSERT_FALSE(dead.address().empty());
  const std::string failure = kNobodyAnswers;
  const std::string expected = "read: " + failure + "\nwrite: PlatformFailure: " + failure +
                               "\ndelete: PlatformFailure: " + failure + "\n";
  struct Case {
    const char* what;
    std::string address;
  } cases[] = {
      {"a bus where no Secret Service can be activated", bare.address()},
      {"a bus socket nobody listens on", dead.address()},
      {"a bus socket that doesn't exist", "unix:path=" + (empty / "none").string()},
  };
  // The probe is this same binary, started again with the variable set and the bus address
  // replaced.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    auto probe = test::run_command(
        {self}, 60s, {.env = {{"DBUS_SESSION_BUS_ADDRESS", c.address}, {kProbeVariable, std::string("1")}}});
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(probe.value().out, expected) << c.what << "\n" << probe.value().err;
  }
}

// One client serves the process: every operation, from any thread, goes
// through the same transfer session until the keyring goes away; after it is
// back, the next operation reaches it again through one new session. The
// client runs in a process of its own against a keyring of the test's own.
TEST(CredentialStoreClient, OneSessionServesEveryOperationAndAKeyringRestartIsFollowed) {
  // A keyring on its own bus. sessions counts transfer sessions open on that bus by watching it
  // with dbus-monitor.
  test::PrivateKeyring keyring;
  test::OpenSessionCount sessions(keyring.bus());
  ASSERT_TRUE(sessions.watching()) << "dbus-monitor did not start";
  StoreClient client(keyring.env());

  ASSERT_EQ(client.ask("write first"), "ok");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.ask("read"), "token: first");
  EXPECT_EQ(client.ask("reads 8"), "token: first");
  EXPECT_EQ(client.ask("delete"), "ok");
  EXPECT_EQ(client.ask("read"), "none");
  EXPECT_EQ(client.ask("write second"), "ok");
  // Every operation so far, including the 8 simultaneous reads, went through the one session
  // opened by the first write.
  EXPECT_EQ(sessions.now(), 1);

  // Restarted with no operation in between: the threads that meet the stale
  // client together share one new one.
  keyring.stop();
  // Restarting leaves the client's session stale. The 8 reads meet it together, and exactly one
  // new session opens, bringing the count to 2.
  keyring.start();
  EXPECT_EQ(client.ask("reads 8"), "token: second");
  EXPECT_EQ(sessions.now(), 2);

  // Away: nobody answers. Back: the stored token is read again.
  keyring.stop();
  // While the keyring is stopped, the read gives the bare message and the write gives it with a
  // prefix. The failed write leaves "second" stored, which is read back after the restart through
  // a third session.
  EXPECT_EQ(client.ask("read"), std::string("error: ") + kNobodyAnswers);
  EXPECT_EQ(client.ask("write third"), std::string("PlatformFailure: ") + kNobodyAnswers);
  keyring.start();
  EXPECT_EQ(client.ask("read"), "token: second");
  EXPECT_EQ(client.ask("reads 8"), "token: second");
  EXPECT_EQ(sessions.now(), 3);
}

// The first operation after a restart may be a write or a delete: each must
// reach the keyring that came back, as another program on the desktop then
// sees it, whether the write replaces a stored secret or creates the item.
TEST(CredentialStoreClient, WriteAndDeleteAfterAKeyringRestartReachTheNewKeyring) {
  // Each step restarts the keyring just before its command, so every write or delete is the first
  // operation after a restart. In turn they replace the token stored before, delete it, create a
  // new item, and delete that too.
  test::PrivateKeyring keyring;
  StoreClient client(keyring.env());
  ASSERT_EQ(client.ask("write before"), "ok");
  struct Step {
    const char* command;
    std::optional<std::string> stored;  // afterwards, read by secret-tool
  } steps[] = {
      {"write replaced", "replaced"},
      {"delete", std::nullopt},
      {"write created", "created"},
      {"delete", std::nullopt},
  };
  // After each command, another program's lookup on the desktop and the client's own read must
  // both agree with the step's expected value.
  for (const auto& step : steps) {
    keyring.stop();
    keyring.start();
    EXPECT_EQ(client.ask(step.command), "ok") << step.command;
    EXPECT_EQ(keyring.lookup(), step.stored) << step.command;
    EXPECT_EQ(client.ask("read"), step.stored ? "token: " + *step.stored : "none") << step.command;
  }
}

}  // namespace
}  // namespace zb

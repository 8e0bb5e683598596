// Run under ThreadSanitizer: pending sign-ins taken from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "oauth/pending_sign_in.h"

namespace zb {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The store on a clock the test moves by hand.
class PendingSignInTest : public ::testing::Test {
 protected:
  nanoseconds now{seconds(1000)};
  // The store reads the clock through this lambda on every call, so assigning to `now` between
  // calls ages every entry at once without touching the store.
  PendingSignInStore store{[this] { return now; }};
};

TEST_F(PendingSignInTest, PurgeKeepsAnEntryExactlySixHundredSecondsOld) {
  struct Case {
    nanoseconds age;
    bool survives;
  } cases[] = {
      {seconds(599), true},
      {seconds(600), true},
      {seconds(600) + nanoseconds(1), false},
      {seconds(601), false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh store, so an "old" entry from an earlier case cannot leak in. The
    // store still shares the fixture's clock, and `now` is never reset, which is why `start` is
    // taken per case.
    PendingSignInStore boundary([this] { return now; });
    const nanoseconds start = now;
    boundary.record("old", "v-old");
    // For age 600 s the old entry is exactly 600 s old at the second record and survives. At 600 s
    // plus 1 ns it is purged, so the limit is inclusive.
    now = start + c.age;
    // Each record purges first.
    boundary.record("new", "v-new");
    // Streaming the age in nanoseconds names the failing case in the test output.
    EXPECT_EQ(boundary.contains("old"), c.survives) << c.age.count();
    EXPECT_TRUE(boundary.contains("new"));
  }
}

TEST_F(PendingSignInTest, TakeAcceptsUpToSixHundredSecondsAndConsumesEitherWay) {
  struct Case {
    nanoseconds age;
    const char* result;
  } cases[] = {
      {seconds(0), "verifier"},
      {seconds(600), "verifier"},
      {seconds(600) + nanoseconds(1), "sign-in state expired"},
      {seconds(3600), "sign-in state expired"},
  };
  // All cases share the fixture's store and clock, so each iteration must end with the store empty
  // (checked at the bottom) for the next case to start clean.
  for (const auto& c : cases) {
    const nanoseconds start = now;
    store.record("S", "verifier");
    now = start + c.age;
    // An expired entry yields the expired message instead of the verifier, and it is removed just
    // as a fresh one is.
    auto taken = store.take_for_exchange("S");
    EXPECT_EQ(taken ? taken.value() : taken.error(), c.result) << c.age.count();
    // A second take reports an unknown state rather than an expired one, showing the first take
    // erased the entry in both outcomes.
    auto again = store.take_for_exchange("S");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "unknown or already-consumed sign-in state");
    EXPECT_EQ(store.size(), 0u);
  }
}

TEST_F(PendingSignInTest, UnknownStateLeavesExpiredEntriesAlone) {
  store.record("A", "vA");
  // A is now 700 s old, past the 600 s limit.
  now += seconds(700);
  auto taken = store.take_for_exchange("never-issued");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "unknown or already-consumed sign-in state");
  // The unknown-state path removed nothing, so A is still held although it is expired.
  EXPECT_TRUE(store.contains("A"));
}

TEST_F(PendingSignInTest, TakePurgesOtherExpiredEntries) {
  store.record("A", "vA");
  now += seconds(300);
  store.record("B", "vB");
  // A is now 601 s old and B 301 s old. Taking B succeeds, and the same call purges A, which
  // leaves the store empty.
  now += seconds(301);
  auto taken = store.take_for_exchange("B");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.value(), "vB");
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(PendingSignInTest, SeveralStartsStayPendingSideBySide) {
  store.record("A", "vA");
  store.record("B", "vB");
  EXPECT_EQ(store.size(), 2u);
  // Both entries are now 601 s old, so recording C purges both.
  now += seconds(601);
  store.record("C", "vC");
  EXPECT_FALSE(store.contains("A"));
  EXPECT_FALSE(store.contains("B"));
  EXPECT_TRUE(store.contains("C"));
}

TEST_F(PendingSignInTest, RecordingAnEqualStateReplacesVerifierAndTime) {
  store.record("S", "first");
  now += seconds(500);
  // The same state replaces the entry instead of adding one, and its creation time becomes 1500 s.
  store.record("S", "second");
  EXPECT_EQ(store.size(), 1u);
  // 700 s after the first record but 200 s after the second.
  now += seconds(200);
  auto taken = store.take_for_exchange("S");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.value(), "second");
}

TEST_F(PendingSignInTest, ClockReadingEarlierThanCreatedCountsAsAgeZero) {
  store.record("A", "vA");
  store.record("B", "vB");
  // The clock now reads 100 s, earlier than A's and B's 1000 s. Their age counts as zero, so
  // recording C purges neither of them and taking A still succeeds.
  now -= seconds(900);
  store.record("C", "vC");
  EXPECT_EQ(store.size(), 3u);
  auto taken = store.take_for_exchange("A");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.value(), "vA");
}

TEST(SignInStateError, NamesExpiredAndUnknownStates) {
  EXPECT_EQ(sign_in_state_error(true), "sign-in state expired");
  EXPECT_EQ(sign_in_state_error(false), "unknown or already-consumed sign-in state");
}

TEST(PendingSignInConcurrency, ParallelRecordsAndTakesLoseNothing) {
  // This uses the real monotonic clock. The test runs far inside 600 s, so no entry expires during
  // it.
  PendingSignInStore store(monotonic_now);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // States of the form "t/i" are unique across all threads, so no record replaces another
        // thread's entry.
        const std::string state = std::to_string(t) + "/" + std::to_string(i);
        store.record(state, "v" + state);
        // Take every other entry at once; the rest stay for the check below.
        if (i % 2 == 0) {
          auto verifier = store.take_for_exchange(state);
          if (verifier && verifier.value() == "v" + state) ++taken;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 250 even indices gives 2000 successful takes, and the 2000 odd-index entries
  // remain.
  EXPECT_EQ(taken.load(), kThreads * kPerThread / 2);
  EXPECT_EQ(store.size(), static_cast<size_t>(kThreads * kPerThread / 2));
  // Index 1 is odd, so each thread's "t/1" was never taken.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(store.contains(std::to_string(t) + "/1"));
}

TEST(PendingSignInConcurrency, OnlyOneOfSimultaneousExchangesWinsTheState) {
  // Fifty rounds give the four-way race several chances to show.
  for (int round = 0; round < 50; ++round) {
    PendingSignInStore store(monotonic_now);
    store.record("S", "verifier");
    std::atomic<int> wins{0};
    std::atomic<int> unknown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto taken = store.take_for_exchange("S");
        if (taken) {
          ++wins;
        } else if (taken.error() == sign_in_state_error(false)) {
          ++unknown;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(wins.load(), 1);
    ASSERT_EQ(unknown.load(), 3);
  }
}

TEST(PendingSignInStore, ProcessWideStoreIsCreatedOnce) {
  std::vector<PendingSignInStore*> seen(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &pending_sign_in_store(); });
  for (auto& thread : threads) thread.join();
  for (auto* store : seen) EXPECT_EQ(store, seen.front());

  // This store lives for the whole process, so the test takes back out the entry it put in.
  pending_sign_in_store().record("process-wide", "v");
  auto taken = pending_sign_in_store().take_for_exchange("process-wide");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.value(), "v");
}

// libstdc++'s steady_clock reads CLOCK_MONOTONIC too, so ours lies between two of its readings.
TEST(MonotonicNow, ReadsTheMonotonicClock) {
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  const nanoseconds reading = monotonic_now();
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
}

}  // namespace
}  // namespace zb

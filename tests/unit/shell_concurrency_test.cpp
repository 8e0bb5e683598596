// Run under ThreadSanitizer: the registry, reply channels and blocking pool under several threads.

// The shell's pieces that several threads use at once: the event registry
// (emits from the bus thread, exchange threads and the main thread while pages
// come and go), a reply channel that two threads may try to answer, and the
// blocking pool shutting down while jobs still arrive and running jobs queued
// together side by side. Meant for TSan as much as for the assertions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_core.h"
#include "shell/event_registry.h"
#include "shell/invoke_request.h"
#include "shell/worker_pool.h"
#include "support/together.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

TEST(EventRegistryThreads, EmitsListensAndPageChangesFromManyThreadsLoseNothing) {
  std::mutex sent_mutex;
  size_t scripts = 0;
  EventRegistry registry([&](std::vector<EventRegistry::PageDelivery> deliveries) -> Status {
    std::lock_guard lock(sent_mutex);
    scripts += deliveries.size();
    return {};
  });
  std::atomic<int> outer{0}, inner{0}, late{0};
  registry.listen("tick", [&](const Event& e) {
    outer.fetch_add(1);
    // As the callback listener does with "sign-in-error": an emit inside a dispatch.
    EXPECT_TRUE(registry.emit("tock", e.payload).ok());
  });
  registry.listen("tock", [&](const Event&) { inner.fetch_add(1); });

  constexpr int kEmitters = 6, kEmits = 300;
  auto window = std::make_shared<WindowCore>("main");
  together(kEmitters + 2, [&](int i) {
    if (i < kEmitters) {
      for (int n = 0; n < kEmits; ++n) ASSERT_TRUE(registry.emit("tick", std::to_string(n)).ok());
    } else if (i == kEmitters) {
      // A page that keeps reloading: its subscriptions come and go.
      for (int n = 0; n < kEmits; ++n) {
        registry.subscribe_page(window, "doc-" + std::to_string(n), "tick", 1);
        registry.drop_page_subscriptions(window.get());
      }
    } else {
      for (int n = 0; n < 50; ++n) registry.listen("tick", [&](const Event&) { late.fetch_add(1); });
    }
  });

  EXPECT_EQ(outer.load(), kEmitters * kEmits);
  EXPECT_EQ(inner.load(), kEmitters * kEmits);
  EXPECT_LE(late.load(), 50 * kEmitters * kEmits);
  // Every listener added is called by every later emit.
  const int before = late.load();
  ASSERT_TRUE(registry.emit("tick", "null").ok());
  EXPECT_EQ(late.load() - before, 50);
  std::lock_guard lock(sent_mutex);
  EXPECT_LE(scripts, static_cast<size_t>(kEmitters * kEmits + 1));
}

TEST(ReplyChannelThreads, ManyThreadsAnsweringDeliverExactlyOneReply) {
  struct CountingSink : ReplyChannel::Sink {
    std::mutex mutex;
    std::vector<std::string> delivered;
    void deliver(std::string envelope) override {
      std::lock_guard lock(mutex);
      delivered.push_back(std::move(envelope));
    }
  };
  for (int round = 0; round < 50; ++round) {
    auto sink = std::make_shared<CountingSink>();
    ReplyChannel reply(sink);
    together(4, [&](int i) {
      ReplyChannel mine = reply;  // each thread answers through its own copy
      if (i % 2) mine.resolve("null");
      else mine.reject_text("task 1 was cancelled");
    });
    EXPECT_TRUE(reply.used());
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->delivered.size(), 1u) << "round " << round;
  }
}

// `current_jwt` answers from the pool, or with "task N was cancelled" when the
// pool is shut down first: every job must get exactly one of the two.
TEST(WorkerPoolThreads, EveryJobRunsOrIsCancelledExactlyOnceWhileThePoolShutsDown) {
  for (int round = 0; round < 20; ++round) {
    auto pool = std::make_unique<WorkerPool>(4);
    std::mutex mutex;
    std::multiset<uint64_t> ran, cancelled;
    std::vector<uint64_t> ids;
    std::atomic<int> spawned{0};
    together(5, [&](int i) {
      if (i == 4) {
        while (spawned.load() < 40) std::this_thread::yield();
        pool->shut_down();
        return;
      }
      for (int n = 0; n < 25; ++n) {
        auto id = std::make_shared<std::promise<uint64_t>>();
        auto id_future = id->get_future().share();
        const uint64_t got = pool->spawn_blocking(
            [&, id_future] {
              const uint64_t mine = id_future.get();
              std::lock_guard lock(mutex);
              ran.insert(mine);
            },
            [&](uint64_t job) {
              std::lock_guard lock(mutex);
              cancelled.insert(job);
            });
        id->set_value(got);
        spawned.fetch_add(1);
        std::lock_guard lock(mutex);
        ids.push_back(got);
      }
    });
    pool.reset();  // waits for the workers
    std::lock_guard lock(mutex);
    ASSERT_EQ(ids.size(), 100u);
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 100u) << "ids are unique";
    for (uint64_t id : ids) {
      EXPECT_EQ(ran.count(id) + cancelled.count(id), 1u) << "job " << id << " in round " << round;
    }
  }
}

// Two `current_jwt` calls at once are two requests at once: jobs queued
// together run side by side, up to the pool's width, however many workers sat
// idle before. Each job of a burst waits until the whole burst (or a full pool)
// has started; a pool that runs them one after the other leaves the first one
// waiting until its time limit.
TEST(WorkerPoolThreads, JobsQueuedTogetherRunSideBySideUpToThePoolsWidth) {
  constexpr size_t kWidth = 4;
  struct Case {
    const char* name;
    std::vector<size_t> bursts;  // one after the other, in one pool
  } cases[] = {
      {"two jobs on a fresh pool", {2}},
      {"two jobs while one worker sits idle", {1, 2}},
      {"each burst one larger than the idle workers", {1, 2, 3, 4}},
      {"fewer jobs than idle workers", {4, 2, 1}},
      {"more jobs than the pool is wide", {6, 9}},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 5 && !::testing::Test::HasFailure(); ++round) {
      WorkerPool pool(kWidth);
      for (size_t burst : c.bursts) {
        const size_t side_by_side = std::min(burst, kWidth);
        std::mutex mutex;
        std::condition_variable changed;
        size_t started = 0, running = 0, peak = 0, finished = 0, left_waiting = 0;
        for (size_t n = 0; n < burst; ++n) {
          pool.spawn_blocking([&] {
            std::unique_lock lock(mutex);
            ++started;
            peak = std::max(peak, ++running);
            changed.notify_all();
            if (!changed.wait_for(lock, 5s, [&] { return started >= side_by_side; })) ++left_waiting;
            --running;
            ++finished;
            changed.notify_all();
          });
        }
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return finished == burst; }))
            << c.name << ", burst of " << burst;
        EXPECT_EQ(left_waiting, 0u) << c.name << ", burst of " << burst << ", round " << round;
        EXPECT_EQ(peak, side_by_side) << c.name << ", burst of " << burst << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace zb

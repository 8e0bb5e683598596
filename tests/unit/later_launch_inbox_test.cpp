// Run under ThreadSanitizer: later launches arriving on the bus thread before the receiver is attached.

// The first instance's inbox of later launches: launches that arrive before
// the program has attached its receiver (while the first instance is still
// loading its module) must wait and then be handled, once each, in the order
// they came, and always on the bus thread.

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "start/later_launch_inbox.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

// A stand-in for the bus thread: its own main context and loop.
class BusThread {
 public:
  BusThread() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      id_ = std::this_thread::get_id();
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    started.wait();
  }
  ~BusThread() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs `work` on the bus thread and waits for it. The work itself is passed
  // under our own lock, not through GLib, so a race detector sees the hand-over
  // (GLib's own locks are hidden from it).
  void run(std::function<void()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(mutex_);
      work_.push_back([&] {
        work();
        done.set_value();
      });
      // GLib's source is made under the lock too, as the inbox does.
      GSource* source = g_idle_source_new();
      g_source_set_callback(source, [](gpointer self) -> gboolean {
        static_cast<BusThread*>(self)->run_next();
        return G_SOURCE_REMOVE;
      }, this, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
    }
    finished.wait();
  }

  std::thread::id id() const { return id_; }
  GMainContext* context() const { return context_; }

 private:
  void run_next() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread::id id_;
  std::thread thread_;
};

struct Received {
  std::mutex mutex;
  std::vector<std::string> launches;  // argv[1] and cwd of each
  bool all_on_bus_thread = true;

  LaterLaunchInbox::Receiver receiver(std::thread::id bus) {
    return [this, bus](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard lock(mutex);
      launches.push_back(argv.at(1) + "@" + cwd);
      all_on_bus_thread = all_on_bus_thread && std::this_thread::get_id() == bus;
    };
  }
  std::vector<std::string> wait_for(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mutex);
        if (launches.size() >= n) return launches;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex);
    return launches;
  }
};

TEST(LaterLaunchInbox, LaunchesBeforeTheReceiverWaitAndRunInOrderOnTheBusThread) {
  BusThread bus;
  auto inbox_ptr = std::make_shared<LaterLaunchInbox>();
  LaterLaunchInbox& inbox = *inbox_ptr;
  bus.run([&] {
    inbox.set_bus_context(g_main_context_get_thread_default());
    inbox.deliver({"zunder-builder", "first"}, "/a");
    inbox.deliver({"zunder-builder", "second"}, "/b");
  });

  Received received;
  inbox.attach(received.receiver(bus.id()));  // from this thread, like the main thread
  EXPECT_EQ(received.wait_for(2), (std::vector<std::string>{"first@/a", "second@/b"}));

  // Once attached, a launch is handled as it arrives.
  bus.run([&] { inbox.deliver({"zunder-builder", "third"}, "/c"); });
  EXPECT_EQ(received.wait_for(3), (std::vector<std::string>{"first@/a", "second@/b", "third@/c"}));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.launches.size(), 3u) << "a launch was handled twice";
  EXPECT_TRUE(received.all_on_bus_thread);
}

// attach and a deliver racing each other: whichever comes first, every
// launch is handled exactly once and the order is kept.
TEST(LaterLaunchInbox, AttachRacingDeliveriesLosesAndRepeatsNothing) {
  for (int round = 0; round < 50; ++round) {
    BusThread bus;
    auto inbox_ptr = std::make_shared<LaterLaunchInbox>();
    LaterLaunchInbox& inbox = *inbox_ptr;
    bus.run([&] { inbox.set_bus_context(g_main_context_get_thread_default()); });
    Received received;
    std::thread attacher([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      inbox.attach(received.receiver(bus.id()));
    });
    for (int i = 0; i < 5; ++i) {
      bus.run([&, i] { inbox.deliver({"zunder-builder", std::to_string(i)}, "/"); });
    }
    attacher.join();
    const auto got = received.wait_for(5);
    EXPECT_EQ(got, (std::vector<std::string>{"0@/", "1@/", "2@/", "3@/", "4@/"})) << "round " << round;
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.launches.size(), 5u) << "round " << round;
    EXPECT_TRUE(received.all_on_bus_thread);
  }
}

}  // namespace
}  // namespace zb

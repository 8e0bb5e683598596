#pragma once

#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "base/result.h"

namespace zb {

// The one way onto the main thread. The main thread owns every GTK and WebKit
// object; other threads ask it through these.

// Marks the calling thread as the main thread (once, before the loop runs).
void mark_main_thread();
bool is_main_thread();

// Whether the event loop still takes requests. Set when the loop starts, cleared
// when it ends.
void set_main_loop_accepting(bool accepting);
bool main_loop_accepting();

// Queues `work` on the main loop without waiting; requests from one thread run
// in the order they were posted. Fails once the loop no longer takes requests.
Status post_to_main(std::function<void()> work);

// Runs `work` on the main thread and waits for its result, with no time limit.
// On the main thread itself it runs at once.
template <class T>
Result<T> call_on_main(std::function<T()> work) {
  if (is_main_thread()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto posted = post_to_main([promise, work = std::move(work)]() mutable {
    promise->set_value(work());
  });
  if (!posted) return std::move(posted).take_error();
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The loop ended and dropped the request before running it.
    return make_error("the event loop has ended");
  }
}

}  // namespace zb

#define ZB_ASSERT_MAIN_THREAD() \
  do {                          \
    if (!::zb::is_main_thread()) ::zb::fatal_not_main_thread(__func__); \
  } while (0)

namespace zb {
[[noreturn]] void fatal_not_main_thread(const char* where);
}

#pragma once

#include <concepts>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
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

// Work for the main thread. It is moved, never copied, so whatever it captures
// (a page's reply, a JavaScript context) has exactly one owner, and is dropped
// where the work is: on the main thread once posted.
class MainTask {
 public:
  // Only a temporary or a callable handed over with std::move: an lvalue
  // would leave a copy of its captures behind on the posting thread.
  template <class F>
    requires(!std::is_lvalue_reference_v<F> && !std::same_as<std::remove_cvref_t<F>, MainTask> &&
             std::invocable<std::remove_cvref_t<F>&>)
  MainTask(F&& work) : body_(std::make_unique<Body<std::remove_cvref_t<F>>>(std::move(work))) {}
  MainTask(MainTask&&) noexcept = default;
  MainTask& operator=(MainTask&&) noexcept = default;

  void operator()() { body_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Body final : Base {
    explicit Body(F&& f) : work(std::move(f)) {}
    void run() override { work(); }
    F work;
  };
  std::unique_ptr<Base> body_;
};

// Queues `work` on the main loop without waiting; requests from one thread run
// in the order they were posted. Fails once the loop no longer takes requests;
// `work` is then dropped unrun on the calling thread.
Status post_to_main(MainTask work);

// Runs `work` on the main thread and waits for its result, with no time limit.
// On the main thread itself it runs at once. Like post_to_main, it takes the
// callable only by move.
template <class T, class F>
  requires(!std::is_lvalue_reference_v<F> && std::invocable<std::remove_cvref_t<F>&>)
Result<T> call_on_main(F&& work) {
  if (is_main_thread()) return T(work());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto posted = post_to_main([promise, work = std::remove_cvref_t<F>(std::move(work))]() mutable {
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

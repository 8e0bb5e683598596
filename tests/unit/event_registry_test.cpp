// Run under ThreadSanitizer: emits from several threads while listeners come and go.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/app_core.h"
#include "shell/event_registry.h"

namespace zb {
namespace {

TEST(EventRegistry, ChecksNameAndPayloadBeforeDelivering) {
  EventRegistry registry;
  int calls = 0;
  registry.listen("signed-in", [&](const Event&) { ++calls; });
  struct Case {
    std::string name, payload;
    bool ok;
  } cases[] = {
      {"signed-in", "null", true},
      {"", "null", false},
      {"signed in", "null", false},
      {"signed-in", "not json", false},
      {"signed-in", "null); alert(1", false},
      {"deep-link://new_url:x", "[\"a\"]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.emit(c.name, c.payload).ok(), c.ok) << c.name << c.payload;
  // Only the first case reaches the "signed-in" listener. The accepted deep-link name has no
  // listener.
  EXPECT_EQ(calls, 1);
}

TEST(EventRegistry, ListenersGetPayloadAndTheirOwnId) {
  EventRegistry registry;
  std::vector<std::pair<uint32_t, std::string>> seen;
  // Each listener receives the id that listen returned for it.
  const uint32_t a = registry.listen("x", [&](const Event& e) { seen.emplace_back(e.id, e.payload); });
  const uint32_t b = registry.listen("x", [&](const Event& e) { seen.emplace_back(e.id, e.payload); });
  registry.listen("y", [&](const Event& e) { seen.emplace_back(e.id, "wrong"); });
  ASSERT_TRUE(registry.emit("x", R"("p")").ok());
  // The "y" listener must not run, and the two "x" listeners run in the order they were
  // registered.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(a, std::string(R"("p")")));
  EXPECT_EQ(seen[1], std::make_pair(b, std::string(R"("p")")));
  EXPECT_NE(a, b);
}

// A listener that emits (as the callback listener does with "sign-in-error")
// must neither deadlock nor run the inner event's listeners before the outer
// dispatch has finished.
TEST(EventRegistry, EmitFromInsideAListenerRunsAfterTheRunningDispatch) {
  EventRegistry registry;
  std::vector<std::string> order;
  registry.listen("outer", [&](const Event&) {
    order.push_back("outer-1");
    EXPECT_TRUE(registry.emit("inner", "null").ok());
    order.push_back("outer-1-done");
  });
  registry.listen("outer", [&](const Event&) { order.push_back("outer-2"); });
  registry.listen("inner", [&](const Event&) { order.push_back("inner"); });

  // Emitting on another thread with a timeout turns a deadlock into a failure instead of a hung
  // test.
  auto done = std::async(std::launch::async, [&] { return registry.emit("outer", "null").ok(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlocked";
  EXPECT_TRUE(done.get());
  // "inner" comes after "outer-2", so the nested emit is queued until every outer listener has
  // run.
  EXPECT_EQ(order, (std::vector<std::string>{"outer-1", "outer-1-done", "outer-2", "inner"}));
}

TEST(EventRegistry, FailedPageDeliverySkipsListeners) {
  // Every page delivery fails, which simulates an event loop that has stopped.
  EventRegistry registry([](std::vector<EventRegistry::PageDelivery>) -> Status {
    return make_error("the event loop no longer takes requests");
  });
  auto window = std::make_shared<WindowCore>("main");
  int calls = 0;
  registry.listen("signed-out", [&](const Event&) { ++calls; });
  // No page listens: nothing to deliver, listeners run.
  EXPECT_TRUE(registry.emit("signed-out", "null").ok());
  EXPECT_EQ(calls, 1);

  // Once a page is subscribed, the failing delivery makes emit fail and the listeners are skipped,
  // so calls stays at 1.
  registry.subscribe_page(window, "doc-1", "signed-out", 42);
  EXPECT_FALSE(registry.emit("signed-out", "null").ok());
  EXPECT_EQ(calls, 1);

  // The document went away: its subscription with it.
  registry.drop_page_subscriptions(window.get());
  EXPECT_TRUE(registry.emit("signed-out", "null").ok());
  EXPECT_EQ(calls, 2);
}

TEST(EventRegistry, PageScriptCarriesDocumentHandlerAndPayload) {
  std::vector<EventRegistry::PageDelivery> sent;
  EventRegistry registry([&](std::vector<EventRegistry::PageDelivery> d) -> Status {
    sent = std::move(d);
    return {};
  });
  auto window = std::make_shared<WindowCore>("main");
  // The document id contains a quote so the test can check that it is escaped in the script.
  const uint32_t id = registry.subscribe_page(window, "doc\"1", "sign-in-error", 7);
  ASSERT_TRUE(registry.emit("sign-in-error", R"("a \"b\"")").ok());
  ASSERT_EQ(sent.size(), 1u);
  // The document id is quoted as a JavaScript string, 7 is the handler, id is the subscription id
  // returned above, and the JSON payload is inserted unchanged. The script returns early when
  // window.__ZUNDER_EMIT__ is absent.
  EXPECT_EQ(sent[0].script, "(function(e){if(!e)return;e(\"doc\\\"1\",7,{event:\"sign-in-error\",id:" +
                                std::to_string(id) +
                                ",payload:\"a \\\"b\\\"\"});})(window.__ZUNDER_EMIT__);");
}

TEST(EventRegistry, ConcurrentEmitsFromManyThreadsAllArrive) {
  EventRegistry registry;
  std::atomic<int> calls{0};
  registry.listen("tick", [&](const Event&) { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  // Eight threads each emit 200 times, so 1600 listener calls are expected.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // A failing ASSERT here only returns from this thread's lambda, and the count check below
      // then fails.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(registry.emit("tick", "1").ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 8 * 200);
}

}  // namespace
}  // namespace zb

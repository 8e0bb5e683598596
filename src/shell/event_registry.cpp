/*
 * Routes named events to two kinds of receivers: in-process listeners, and page subscriptions tied
 * to one document of one webview. emit checks the name and the payload, then builds one script per
 * webview from the matching page subscriptions and hands them to the page sender. After that it
 * calls the in-process listeners while holding listeners_mutex_. A thread-local marker records
 * which registry is dispatching, so an emit made by a listener on the same thread is queued in
 * pending_ and run by the outer emit's loop. Ids for both kinds come from one atomic counter.
 */
#include "shell/event_registry.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace zb {
namespace {

// The registry whose listeners this thread is running right now, if any.
thread_local const EventRegistry* t_dispatching = nullptr;

}  // namespace

// The unsigned char cast keeps bytes above 127 from comparing as negative; any such byte, as in a
// UTF-8 name, makes the name invalid.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// The id is drawn before the lock, since the counter is atomic; page subscriptions draw from the
// same counter, so a listener id and a page id differ.
uint32_t EventRegistry::listen(std::string event, EventHandler handler) {
  const uint32_t id = next_id();
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back({id, std::move(event), std::move(handler)});
  return id;
}

// Unknown ids are ignored. Neither this nor listen may be called from a listener, because emit
// holds listeners_mutex_ while listeners run.
void EventRegistry::unlisten(uint32_t id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

// Both a weak_ptr and the raw address are kept: window_key lets matching and dropping compare
// windows without locking the weak_ptr, even after the window is gone.
uint32_t EventRegistry::subscribe_page(const std::shared_ptr<WindowCore>& window,
                                       std::string document, std::string event,
                                       uint64_t handler) {
  const uint32_t id = next_id();
  std::lock_guard lock(pages_mutex_);
  pages_.push_back({id, window, window.get(), std::move(document), std::move(event), handler});
  return id;
}

// Removes an entry only when the id, window and document all match, so one document cannot remove
// another's subscription by id alone; no match does nothing.
void EventRegistry::unsubscribe_page(const std::shared_ptr<WindowCore>& window,
                                     std::string_view document, uint32_t id) {
  std::lock_guard lock(pages_mutex_);
  std::erase_if(pages_, [&](const PageSubscription& s) {
    return s.id == id && s.window_key == window.get() && s.document == document;
  });
}

// Matches by address only, so it also clears entries whose window has already been destroyed.
void EventRegistry::drop_page_subscriptions(const WindowCore* window) {
  std::lock_guard lock(pages_mutex_);
  std::erase_if(pages_, [window](const PageSubscription& s) { return s.window_key == window; });
}

// Page deliveries go out first and listeners run after; a failing page sender returns its error
// before any listener is called.
Status EventRegistry::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) {
    return make_error("invalid event name: " + write_json_string(event));
  }
  // The payload goes into page scripts verbatim: it must be JSON and nothing else.
  if (!nlohmann::json::accept(payload_json)) return make_error("event payload is not JSON");
  const std::string name(event);

  std::vector<PageDelivery> deliveries;
  {
    std::lock_guard lock(pages_mutex_);
    // index maps each window to its slot in deliveries, so all subscriptions of one webview join
    // one script. For example, two "save" subscriptions in window A and one in window B give two
    // deliveries, with A's script making two e(...) calls.
    std::map<const WindowCore*, size_t> index;
    for (const auto& s : pages_) {
      if (s.event != name) continue;
      auto [it, fresh] = index.emplace(s.window_key, deliveries.size());
      // Each script begins with a guard, so nothing runs in a page where window.__ZUNDER_EMIT__ is
      // not defined.
      if (fresh) deliveries.push_back({s.window, "(function(e){if(!e)return;"});
      auto& d = deliveries[it->second];
      // Each call carries the subscribing document's id and handler number, so the page side
      // ignores events meant for an earlier document.
      d.script += "e(" + write_json_string(s.document) + "," + std::to_string(s.handler) +
                  ",{event:" + write_json_string(name) + ",id:" + std::to_string(s.id) +
                  ",payload:" + payload_json + "});";
    }
  }
  if (!deliveries.empty()) {
    for (auto& d : deliveries) d.script += "})(window.__ZUNDER_EMIT__);";
    // When subscriptions match but no sender is set, this is an error, and listeners are not
    // called.
    if (!page_sender_) return make_error("no page delivery");
    ZB_TRY(page_sender_(std::move(deliveries)));
  }

  if (t_dispatching == this) {
    // We already hold the listener registry further up this thread's stack.
    pending_.push_back({name, std::move(payload_json)});
    return {};
  }
  // The outer emit holds the lock and drains pending_ afterwards, so events emitted by listeners
  // run in order after the current round rather than nested inside it.
  std::lock_guard lock(listeners_mutex_);
  t_dispatching = this;
  call_listeners(name, payload_json);
  while (!pending_.empty()) {
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    call_listeners(next.event, next.payload);
  }
  t_dispatching = nullptr;
  return {};
}

// Calls every listener whose event name matches exactly, in registration order, passing each
// listener its own id.
void EventRegistry::call_listeners(const std::string& event, const std::string& payload) {
  for (const auto& l : listeners_) {
    if (l.event == event) l.handler(Event{event, l.id, payload});
  }
}

}  // namespace zb

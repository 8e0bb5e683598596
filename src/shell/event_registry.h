#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace zb {

// Names may hold letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

class EventRegistry {
 public:
  // Page deliveries: the script to run in one webview's current document.
  struct PageDelivery {
    std::weak_ptr<WindowCore> window;
    std::string script;
  };
  using PageSender = std::function<Status(std::vector<PageDelivery>)>;

  explicit EventRegistry(PageSender page_sender = {}) : page_sender_(std::move(page_sender)) {}
  void set_page_sender(PageSender sender) { page_sender_ = std::move(sender); }

  uint32_t listen(std::string event, EventHandler handler);
  void unlisten(uint32_t id);

  // A page's subscription; it belongs to one document of one webview.
  uint32_t subscribe_page(const std::shared_ptr<WindowCore>& window, std::string document,
                          std::string event, uint64_t handler);
  void unsubscribe_page(const std::shared_ptr<WindowCore>& window, std::string_view document,
                        uint32_t id);
  // The webview has a new document: the old one's subscriptions are gone.
  void drop_page_subscriptions(const WindowCore* window);

  Status emit(std::string_view event, std::string payload_json);

  uint32_t next_id() { return next_id_.fetch_add(1); }

 private:
  struct Listener {
    uint32_t id;
    std::string event;
    EventHandler handler;
  };
  struct PageSubscription {
    uint32_t id;
    std::weak_ptr<WindowCore> window;
    const WindowCore* window_key;
    std::string document;
    std::string event;
    uint64_t handler;
  };
  struct Pending {
    std::string event;
    std::string payload;
  };

  void call_listeners(const std::string& event, const std::string& payload);

  PageSender page_sender_;
  std::atomic<uint32_t> next_id_{1};

  std::mutex pages_mutex_;
  std::vector<PageSubscription> pages_;

  // Held while listeners run; an emit from inside a listener on the same
  // thread queues its listener calls instead of taking it again.
  std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  std::deque<Pending> pending_;
};

}  // namespace zb

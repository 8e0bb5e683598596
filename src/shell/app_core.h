#pragma once

// The shell's own state behind AppHandle. Only the shell includes this.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app.h"
#include "shell/invoke_request.h"
#include "shell/event_registry.h"
#include "shell/menu.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkBox GtkBox;

namespace zb {

// The private page scheme and the origin of the embedded assets.
inline constexpr char kAssetScheme[] = "zunder";
inline constexpr char kAssetOrigin[] = "zunder://localhost";

class WindowCore {
 public:
  explicit WindowCore(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  // Main thread only.
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  WebKitWebView* webview = nullptr;
  GtkWidget* menu_bar = nullptr;
  bool shows_app_menu = false;

  // The address of the document that is committed in the webview right now:
  // the sender of every bridge request. Unlike the webview's active address it
  // doesn't move to a new page before that page has replaced the old one.
  std::optional<Url> committed_url() const {
    std::lock_guard lock(mutex_);
    return committed_url_;
  }
  void set_committed_url(std::optional<Url> url) {
    std::lock_guard lock(mutex_);
    committed_url_ = std::move(url);
  }
  bool alive() const { return alive_.load(); }
  void mark_destroyed() { alive_.store(false); }

 private:
  std::string label_;
  mutable std::mutex mutex_;
  std::optional<Url> committed_url_;
  std::atomic<bool> alive_{true};
};

using LaterLaunchCallback =
    std::function<void(const AppHandle&, std::vector<std::string> argv, std::string cwd)>;

class AppCore {
 public:
  AppContext context;
  std::string bridge_key;  // hex of 16 random bytes; proves a request came from a top frame

  std::unordered_map<std::type_index, std::shared_ptr<void>> state;
  EventRegistry events;

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>> windows;

  std::unique_ptr<DeepLink> deep_link;
  std::unique_ptr<WorkerPool> pool;

  CommandHandler invoke_handler;

  // Main thread only.
  std::optional<Menu> app_menu;
  std::atomic<uint64_t> next_menu_id{1};

  std::function<bool(const Url&)> page_may_download;

  std::mutex menu_handlers_mutex;
  std::vector<MenuEventHandler> menu_handlers;
};

}  // namespace zb

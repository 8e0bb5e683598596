#pragma once

// The application handle: how every part of the program finds window "main",
// emits and listens to events and reads registered state. Cheap to clone; each
// thread keeps its own clone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/app_context_types.h"
#include "base/result.h"
#include "base/threads.h"
#include "base/url.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace zb {

class AppCore;
class WindowCore;
class DeepLink;
class WorkerPool;
struct Menu;

struct Event {
  std::string name;
  uint32_t id = 0;      // the listener's id
  std::string payload;  // JSON text
};
using EventHandler = std::function<void(const Event&)>;

// A webview's addresses as the main thread sees them at one moment.
struct PageAddresses {
  // What the webview reports: a navigation that has been asked for shows here
  // before its page has replaced the old one.
  Result<Url> active = make_error("the webview has no address");
  // The document that is there now, which a script would run in.
  std::optional<Url> committed;
};

// A webview together with its window, addressed by label.
class WebviewWindow {
 public:
  explicit WebviewWindow(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}
  const std::string& label() const;

  // Requests to the event loop, sent without waiting for their effect; they
  // fail only when the loop no longer takes requests.
  Status navigate(const Url& url) const;
  // As navigate, but dropped on the main thread when `still_wanted` says no
  // right before the load would start.
  Status navigate_if(const Url& url, std::function<bool()> still_wanted) const;
  Status run_script(std::string script) const;
  // The main thread asks `still_wanted` right before it would run the script,
  // with the page's addresses of that moment, and drops the script on a no: a
  // stop that another thread sets before it posts its own request then holds
  // for this script, however long it waited, and so does a page that has moved
  // on since the poster looked.
  Status run_script_if(std::string script,
                       std::function<bool(const PageAddresses&)> still_wanted) const;
  Status unminimize() const;
  Status set_focus() const;
  // The webview's current address; waits for the main thread's answer.
  Result<Url> current_url() const;

  const std::shared_ptr<WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<WindowCore> core_;
};

Status navigate_webview(const WebviewWindow& window, const Url& url);
Status navigate_webview_if(const WebviewWindow& window, const Url& url,
                           std::function<bool()> still_wanted);
Status run_page_script(const WebviewWindow& window, std::string script);
Status run_page_script_if(const WebviewWindow& window, std::string script,
                          std::function<bool(const PageAddresses&)> still_wanted);
Result<Url> current_page_url(const WebviewWindow& window);

struct MenuEvent {
  std::string id;
};
class AppHandle;
using MenuEventHandler = std::function<void(const AppHandle&, MenuEvent)>;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppContext& context() const;

  // Checks the name, then delivers the JSON payload to every page that listens
  // to it and then to every in-process listener, synchronously on this thread.
  // An emit from inside a listener reaches pages at once and listeners after
  // the running dispatch ends. When page delivery fails, listeners are skipped.
  Status emit_to_all(std::string_view event, std::string payload_json) const;
  uint32_t listen(std::string event, EventHandler handler) const;

  std::optional<WebviewWindow> get_window_by_label(std::string_view label) const;

  template <class T>
  T& state() const {
    return *static_cast<T*>(state_by_type(std::type_index(typeid(T))));
  }

  DeepLink& deep_link() const;
  WorkerPool& blocking_pool() const;

  // Main thread only: makes `menu` the application menu of every window.
  Status set_app_menu(Menu menu) const;
  void on_menu_event(MenuEventHandler handler) const;

  // Main thread only: besides the embedded pages, the pages whose downloads
  // the user is asked about; any other page's download is refused unasked.
  void allow_downloads_from(std::function<bool(const Url& page)> page_may_download) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* state_by_type(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

inline std::optional<WebviewWindow> get_window_by_label(const AppHandle& app,
                                                        std::string_view label) {
  return app.get_window_by_label(label);
}

}  // namespace zb

#include "app/builder/open_builder.h"

#include "app/builder/builder_origin.h"
#include "app/main_window.h"
#include "base/threads.h"
#include "oauth/credential_store.h"
#include "oauth/identity_client.h"

namespace zb {

namespace {

// An opening's flag, listed among the openings under way from before the token
// is read until the opening swaps it in or gives up.
class OpeningUnderWay {
 public:
  explicit OpeningUnderWay(RefreshLoop& state) : state_(state) {
    std::lock_guard lock(state_.mutex);
    state_.openings.push_back(flag_);
  }
  ~OpeningUnderWay() {
    if (listed_) {
      std::lock_guard lock(state_.mutex);
      unlist_locked();
    }
  }
  OpeningUnderWay(const OpeningUnderWay&) = delete;
  OpeningUnderWay& operator=(const OpeningUnderWay&) = delete;

  const StopFlag& flag() const { return flag_; }

  // Unless a leaving has set the flag by now, makes it the current loop's flag
  // and stops the one it replaces. Whether it did.
  bool take_over() {
    std::lock_guard lock(state_.mutex);
    unlist_locked();
    if (flag_.is_set()) return false;
    if (state_.stop) state_.stop->set();
    state_.stop = flag_;
    return true;
  }

 private:
  void unlist_locked() {
    // A leaving may have taken it already.
    std::erase_if(state_.openings, [&](const StopFlag& f) { return f.same_as(flag_); });
    listed_ = false;
  }

  RefreshLoop& state_;
  StopFlag flag_;
  bool listed_ = true;
};

}  // namespace

void open_builder_with(const OpenBuilderPorts& ports, RefreshLoop& state) {
  OpeningUnderWay opening(state);
  const StopFlag flag = opening.flag();
  auto token = ports.read_bearer_token();
  if (!token || !token.value()) return;
  auto jwt = ports.mint_jwt(*token.value());
  if (!jwt) return;
  if (flag.is_set()) return;
  auto window = ports.main_window();
  if (!window) return;
  // The JWT goes in as it is; the parser normalises the address like any other.
  auto address = parse_url(ports.builder_origin() + "/#token=" + jwt.value());
  if (!address) return;
  // Asked again on the main thread: a leaving sets the flag before it reads the
  // address and posts its own navigation, so a load still queued then is dropped.
  if (!ports.navigate(*window, address.value(), [flag] { return !flag.is_set(); })) return;
  if (!opening.take_over()) return;
  ports.start_refresh(flag);
}

OpenBuilderPorts real_open_builder_ports(const AppHandle& app) {
  return OpenBuilderPorts{
      .read_bearer_token = [] { return read_bearer_token(); },
      .mint_jwt = [](std::string_view bearer_token) { return mint_jwt(bearer_token); },
      .main_window = [app] { return main_window(app); },
      .builder_origin = [] { return builder_origin(); },
      .navigate = [](const WebviewWindow& window, const Url& url,
                     std::function<bool()> still_wanted) {
        return navigate_webview_if(window, url, std::move(still_wanted));
      },
      .start_refresh =
          [app](const StopFlag& flag) {
            spawn_detached([app, flag] { refresh_thread(app, flag); });
          },
  };
}

void open_builder(const AppHandle& app) {
  open_builder_with(real_open_builder_ports(app), refresh_loop_state(app));
}

void open_builder_thread(AppHandle app) { open_builder(app); }

void on_signed_in(const AppHandle& app, const Event& event) {
  spawn_detached([app] { open_builder_thread(app); });
}

}  // namespace zb

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "shell/app.h"

namespace zb {

// The builder page's local-storage key for the JWT and the type of the
// message that announces a fresh one.
inline constexpr char kPageStorageKey[] = "corvane.bearer_token";
inline constexpr char kTokenMessageType[] = "corvane-token";

inline constexpr int kSleepsPerRefresh = 60;

// Ends one refresh loop. Copies share one atomic boolean; it starts false and
// is set once, never reset. Every opening of the builder makes a new one.
class StopFlag {
 public:
  StopFlag() : set_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { set_->store(true); }
  bool is_set() const { return set_->load(); }
  bool same_as(const StopFlag& other) const { return set_ == other.set_; }

 private:
  std::shared_ptr<std::atomic<bool>> set_;
};

// Application state: the flag of the current refresh loop, if any, and the
// flags of the openings that have not swapped theirs in yet, so that a sign-out
// reaches an opening still waiting for its JWT. The mutex is held only to add,
// remove, swap or take flags.
struct RefreshLoop {
  std::mutex mutex;
  std::optional<StopFlag> stop;
  std::vector<StopFlag> openings;
};

RefreshLoop& refresh_loop_state(const AppHandle& app);

// Everything the loop does to the outside world, so that it can run against a
// fake clock and a fake window.
struct RefreshPorts {
  std::function<void()> sleep_one_second;
  std::function<std::optional<WebviewWindow>()> main_window;
  std::function<std::string()> builder_origin;
  std::function<Result<Url>(const WebviewWindow&)> current_url;
  std::function<Result<std::optional<std::string>>()> read_bearer_token;
  std::function<Result<std::string>(std::string_view bearer_token)> mint_jwt;
  // `still_wanted` is asked on the main thread right before the script runs.
  std::function<Status(const WebviewWindow&, std::string script,
                       std::function<bool(const PageAddresses&)> still_wanted)>
      run_page_script;
};

RefreshPorts real_refresh_ports(const AppHandle& app);

// Every 60 one-second sleeps mints a JWT and hands it to the page while window
// "main" stays on the builder origin; returns once `flag` is seen set. Every
// failure only ends the attempt.
void refresh_loop_with(const RefreshPorts& ports, const StopFlag& flag);

void refresh_loop(const AppHandle& app, StopFlag flag);

// Body of the thread that an opening of the builder starts.
void refresh_thread(AppHandle app, StopFlag flag);

// Stores the JWT in the page's local storage and posts it to the page's own
// origin as {type: "corvane-token", token}.
std::string token_script(std::string_view jwt);

// One second on the monotonic clock; an interruption by a signal sleeps on
// until the second is over.
void sleep_one_second();

}  // namespace zb

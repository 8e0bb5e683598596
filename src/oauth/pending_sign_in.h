#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace zb {

// A monotonic clock reading since an arbitrary epoch.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;

// CLOCK_MONOTONIC: time the system spends suspended does not count.
std::chrono::nanoseconds monotonic_now();

// A pending sign-in stays valid for this long; exactly this old is still valid.
inline constexpr std::chrono::nanoseconds kPendingSignInValidity = std::chrono::seconds(600);

struct PendingSignIn {
  std::string verifier;
  std::chrono::nanoseconds created{};
};

// "sign-in state expired" (true) or "unknown or already-consumed sign-in state".
std::string sign_in_state_error(bool expired);

// The browser sign-ins started in this process and not yet exchanged, by
// state. The lock covers only the map operations; callers draw randomness,
// hash and open the browser before or after.
class PendingSignInStore {
 public:
  explicit PendingSignInStore(MonotonicClock clock);
  PendingSignInStore(const PendingSignInStore&) = delete;
  PendingSignInStore& operator=(const PendingSignInStore&) = delete;

  // Purges expired entries, then records the state with the verifier and the
  // current reading; an equal state already present gets the new values.
  void record(std::string state, std::string verifier);

  // Removes the state's entry and gives its verifier, or the
  // sign_in_state_error text when there was none or it had expired. The entry
  // is gone afterwards whatever the outcome: a state is good for one exchange.
  Result<std::string> take_for_exchange(std::string_view state);

  size_t size() const;
  bool contains(std::string_view state) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::chrono::nanoseconds age_at(std::chrono::nanoseconds created) const;
  // Needs mutex_ held.
  void purge_expired_sign_ins();

  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PendingSignIn, TextHash, std::equal_to<>> entries_;
};

// The process-wide store on monotonic_now, created on first use.
PendingSignInStore& pending_sign_in_store();

}  // namespace zb

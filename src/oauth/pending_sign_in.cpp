/*
 * Holds the verifier of each browser sign-in under its state, behind one mutex, and hands each one
 * out once. record and take_for_exchange both purge entries older than kPendingSignInValidity
 * while they hold the lock, so abandoned sign-ins are dropped at the next call. Ages come from the
 * injected clock; the process-wide instance runs on monotonic_now.
 */
#include "oauth/pending_sign_in.h"

#include <time.h>

#include <utility>

namespace zb {

std::chrono::nanoseconds monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Example: tv_sec 5 and tv_nsec 250000000 give 5250000000 ns.
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string sign_in_state_error(bool expired) {
  return expired ? "sign-in state expired" : "unknown or already-consumed sign-in state";
}

PendingSignInStore::PendingSignInStore(MonotonicClock clock) : clock_(std::move(clock)) {}

// A reading earlier than created counts as age 0, never as a negative age.
std::chrono::nanoseconds PendingSignInStore::age_at(std::chrono::nanoseconds created) const {
  const auto now = clock_();
  return now > created ? now - created : std::chrono::nanoseconds(0);
}

void PendingSignInStore::purge_expired_sign_ins() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The comparison is strict, so an entry exactly 600 s old stays.
    if (age_at(it->second.created) > kPendingSignInValidity) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void PendingSignInStore::record(std::string state, std::string verifier) {
  std::lock_guard lock(mutex_);
  purge_expired_sign_ins();
  // The reading is taken after the purge, still under the lock.
  const auto created = clock_();
  // insert_or_assign keeps an existing key object and replaces only its value.
  entries_.insert_or_assign(std::move(state), PendingSignIn{std::move(verifier), created});
}

Result<std::string> PendingSignInStore::take_for_exchange(std::string_view state) {
  // Default-constructed so that the verifier can be moved out before the entry is erased.
  PendingSignIn taken;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(state);
    if (it == entries_.end()) return make_error(sign_in_state_error(false));
    taken = std::move(it->second);
    // Erased before the age check, so an expired state is gone too: a second attempt gets the
    // unknown-state text.
    entries_.erase(it);
    purge_expired_sign_ins();
    // Judged on the moved copy, because the map no longer holds the entry.
    if (age_at(taken.created) > kPendingSignInValidity) return make_error(sign_in_state_error(true));
  }
  // The verifier is returned after the lock has been released.
  return std::move(taken.verifier);
}

size_t PendingSignInStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool PendingSignInStore::contains(std::string_view state) const {
  std::lock_guard lock(mutex_);
  return entries_.find(state) != entries_.end();
}

PendingSignInStore& pending_sign_in_store() {
  // Never destroyed: detached exchange threads may still reach it while the
  // process exits.
  static PendingSignInStore* const store = new PendingSignInStore(monotonic_now);
  return *store;
}

}  // namespace zb

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "shell/app.h"

namespace zb {

// Application state: how many sign-outs have got rid of the stored token, so
// that a JWT minted from a token read before one of them is not handed on.
// Copies share one count, so work that outlives the application can hold one.
class SignOutCount {
 public:
  uint64_t so_far() const { return done_->load(); }
  void add_one() const { done_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> done_ = std::make_shared<std::atomic<uint64_t>>(0);
};

SignOutCount& sign_out_count(const AppHandle& app);

// Deletes the stored bearer token, tells the identity service in the
// background when there was one, and announces "signed-out". Only a failure to
// reach or delete the entry is reported; then nothing else happens.
Status sign_out(const AppHandle& app);

// The window menu's sign-out: same operation, outcome dropped.
void sign_out_from_menu(AppHandle app);

}  // namespace zb

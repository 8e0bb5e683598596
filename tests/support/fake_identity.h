#pragma once

// A local identity service and hosted-builder page on 127.0.0.1, for tests and
// for trying the whole sign-in by hand. The identity side speaks the real
// protocol: the authorisation step redirects to the program's callback with a
// fresh code for the state it was given, the code exchange checks the PKCE
// verifier against the challenge, and JWTs are minted only for bearer tokens
// it issued. The builder page reports what it receives back to its server.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test_http_server.h"

namespace zb::test {

class FakeIdentityService {
 public:
  FakeIdentityService();
  // Lets a held answer go, so the server's threads can end.
  ~FakeIdentityService() { release_held_jwt_answer(); }

  std::string origin() const { return server_.origin(); }
  TestHttpServer& server() { return server_; }

  // Issues a bearer token as a completed sign-in would have (for planting in the keyring).
  std::string issue_bearer_token();
  std::vector<std::string> issued_bearer_tokens() const;
  std::vector<std::string> issued_jwts() const;
  // Bearer tokens the service was told to sign out.
  std::vector<std::string> signed_out_tokens() const;

  // Makes the next answers of an endpoint fail with `status` (0 = normal again).
  void fail_token_exchange_with(int status) { token_exchange_status_ = status; }
  void fail_jwt_with(int status) { jwt_status_ = status; }
  // The next `count` JWT requests get their JWTs when they arrive, as a slow
  // service that minted them before anything else happened, but the answers
  // only once the test lets them go (or after a minute). The held answers are
  // numbered from 0 in the order their requests came; a new hold starts the
  // numbers and the count of those sent over.
  void hold_next_jwt_answers(int count);
  void hold_next_jwt_answer() { hold_next_jwt_answers(1); }
  // Lets every held answer go, or only the one with this number.
  void release_held_jwt_answer();
  void release_held_jwt_answer(int number);
  // How many held answers have been handed back to the server to send.
  int held_jwt_answers_sent() const { return jwt_hold_->sent.load(); }

 private:
  TestHttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> challenge_by_code_;
  std::set<std::string> bearer_tokens_;
  std::vector<std::string> issued_bearer_;
  std::vector<std::string> jwts_;
  std::vector<std::string> signed_out_;
  std::atomic<int> token_exchange_status_{0};
  std::atomic<int> jwt_status_{0};
  // Shared with a handler that waits on it, which may outlive this object's
  // other members while the server shuts down.
  struct JwtHold {
    std::mutex mutex;
    std::condition_variable released_cv;
    int to_hold = 0;
    int numbered = 0;
    bool all_released = false;
    std::set<int> released;
    std::atomic<int> sent{0};
  };
  std::shared_ptr<JwtHold> jwt_hold_ = std::make_shared<JwtHold>();
  std::atomic<uint64_t> counter_{1};
};

class FakeBuilderPage {
 public:
  FakeBuilderPage();
  std::string origin() const { return server_.origin(); }
  TestHttpServer& server() { return server_; }
  // Every report the page posted: {"kind": "load"|"message"|"storage", ...}.
  std::vector<nlohmann::json> reports() const;

 private:
  TestHttpServer server_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> reports_;
};

}  // namespace zb::test

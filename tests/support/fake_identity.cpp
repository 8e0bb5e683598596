/*
 * Fake HTTP services for sign-in tests. FakeIdentityService plays the identity side: an
 * authorisation request with an S256 challenge earns a one-time code by redirect, and that code
 * plus its verifier earns a bearer token. A known bearer token earns a JWT, and sign-out revokes
 * the bearer token; every token handed out or revoked is recorded under mutex_ for the test to
 * read. The test can force error statuses and hold JWT answers until it releases them.
 * FakeBuilderPage serves a page that posts what it sees back to /report, where the reports are
 * kept.
 */
#include "fake_identity.h"

#include <random>
#include <thread>

#include "oauth/pkce.h"

namespace zb::test {
namespace {

// One generator serves all callers and is seeded once; the mutex stops concurrent handlers from
// using it at the same time. The result is the prefix followed by a decimal 64-bit number.
std::string random_text(const char* prefix) {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return prefix + std::to_string(generator());
}

// Only an authorization header starting with exactly "Bearer " counts. Otherwise the result is
// empty, which matches no issued token, since those all start with "bearer-".
std::string bearer_of(const httplib::Request& req) {
  auto value = req.get_header_value("authorization");
  const std::string prefix = "Bearer ";
  if (value.rfind(prefix, 0) != 0) return {};
  return value.substr(prefix.size());
}

// Reports a load event with the location hash and the stored token, and each window message of the
// expected type with its token and origin. Each report goes both to the page's log and, by POST,
// to /report.
constexpr char kBuilderPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted builder</title></head>
<body><h1 id="title">Hosted builder</h1><pre id="log"></pre>
<script>
function report(kind, data) {
  const body = JSON.stringify(Object.assign({ kind }, data));
  document.getElementById("log").textContent += body + "\n";
  fetch("/report", { method: "POST", headers: { "content-type": "application/json" }, body }).catch(() => {});
}
report("load", { hash: location.hash, storage: localStorage.getItem("corvane.bearer_token") });
window.addEventListener("message", (event) => {
  if (event.data && event.data.type === "corvane-token") {
    report("message", { token: event.data.token, origin: event.origin,
                        storage: localStorage.getItem("corvane.bearer_token") });
  }
});
</script></body></html>
)HTML";

}  // namespace

FakeIdentityService::FakeIdentityService() {
  server_.on("GET", "/native/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string state = req.get_param_value("state");
    const std::string challenge = req.get_param_value("code_challenge");
    const std::string redirect = req.get_param_value("redirect_uri");
    // Anything but a complete S256 request naming the one accepted redirect address is refused
    // with 400 and no redirect.
    if (state.empty() || challenge.empty() || req.get_param_value("code_challenge_method") != "S256" ||
        redirect != "app.corvane.builder://auth/callback") {
      res.status = 400;
      res.set_content("bad authorisation request", "text/plain");
      return;
    }
    const std::string code = random_text("code-");
    {
      std::lock_guard lock(mutex_);
      // The challenge is kept under its code until a token exchange uses it.
      challenge_by_code_[code] = challenge;
    }
    res.status = 302;
    res.set_header("Location", redirect + "?code=" + code + "&state=" + percent_encode(state));
  });

  server_.on("POST", "/native/token", [this](const httplib::Request& req, httplib::Response& res) {
    // A non-zero forced status answers every exchange with that status before the body is even
    // looked at.
    if (int status = token_exchange_status_.load()) {
      res.status = status;
      res.set_content(R"({"error":"refused"})", "application/json");
      return;
    }
    // Parsed without throwing: a body that is not such an object leaves code empty, which finds no
    // entry and gets invalid_grant.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string code, verifier;
    if (body.is_object() && body.contains("code") && body["code"].is_string() &&
        body.contains("code_verifier") && body["code_verifier"].is_string()) {
      code = body["code"].get<std::string>();
      verifier = body["code_verifier"].get<std::string>();
    }
    std::lock_guard lock(mutex_);
    auto it = challenge_by_code_.find(code);
    if (it == challenge_by_code_.end() || s256_challenge(verifier) != it->second) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    // Erasing makes each code good for one exchange only; a second try with it gets 400.
    challenge_by_code_.erase(it);
    const std::string token = random_text("bearer-");
    bearer_tokens_.insert(token);
    issued_bearer_.push_back(token);
    res.set_content(nlohmann::json{{"token", token}}.dump(), "application/json");
  });

  server_.on("GET", "/api/auth/token", [this](const httplib::Request& req, httplib::Response& res) {
    if (int status = jwt_status_.load()) {
      res.status = status;
      res.set_content(R"({"error":"refused"})", "application/json");
      return;
    }
    // Each request that finds to_hold above zero takes the next number, 0, 1, 2 in arrival order,
    // and its answer waits to be released.
    const auto gate = jwt_hold_;
    int number = -1;
    {
      std::lock_guard lock(gate->mutex);
      if (gate->to_hold > 0) {
        --gate->to_hold;
        number = gate->numbered++;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (!bearer_tokens_.count(bearer_of(req))) {
        res.status = 401;
        res.set_content(R"({"error":"unknown token"})", "application/json");
        return;
      }
      // Each JWT differs from the others through the counter between its fixed parts.
      const std::string jwt = "eyJhbGciOiJub25lIn0.eyJuIjo" + std::to_string(counter_.fetch_add(1)) + "fQ.sig";
      jwts_.push_back(jwt);
      res.set_content(nlohmann::json{{"token", jwt}}.dump(), "application/json");
    }
    // The wait comes after the answer is filled in but before the handler returns, so the response
    // is held for at most one minute. A request refused with 401 has already returned and is not
    // held; sent counts the answers let go.
    if (number >= 0) {
      std::unique_lock lock(gate->mutex);
      gate->released_cv.wait_for(lock, std::chrono::minutes(1),
                                 [&] { return gate->all_released || gate->released.count(number) > 0; });
      gate->sent.fetch_add(1);
    }
  });

  server_.on("POST", "/api/auth/sign-out", [this](const httplib::Request& req, httplib::Response& res) {
    // The token is recorded even if unknown; removing it makes later JWT requests that use it get
    // 401.
    std::lock_guard lock(mutex_);
    const std::string token = bearer_of(req);
    signed_out_.push_back(token);
    bearer_tokens_.erase(token);
    res.status = 204;
  });
}

std::string FakeIdentityService::issue_bearer_token() {
  std::lock_guard lock(mutex_);
  const std::string token = random_text("bearer-");
  bearer_tokens_.insert(token);
  issued_bearer_.push_back(token);
  return token;
}

std::vector<std::string> FakeIdentityService::issued_bearer_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_bearer_;
}

std::vector<std::string> FakeIdentityService::issued_jwts() const {
  std::lock_guard lock(mutex_);
  return jwts_;
}

std::vector<std::string> FakeIdentityService::signed_out_tokens() const {
  std::lock_guard lock(mutex_);
  return signed_out_;
}

FakeBuilderPage::FakeBuilderPage() {
  server_.reply("GET", "/", 200, kBuilderPage, "text/html; charset=utf-8");
  // Bodies that are not JSON are dropped; either way the page gets 204.
  server_.on("POST", "/report", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_discarded()) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(body));
    }
    res.status = 204;
  });
}

std::vector<nlohmann::json> FakeBuilderPage::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

void FakeIdentityService::hold_next_jwt_answers(int count) {
  // Numbering restarts at 0 and earlier releases are dropped, so numbers passed to
  // release_held_jwt_answer(int) refer to this round only.
  std::lock_guard lock(jwt_hold_->mutex);
  jwt_hold_->to_hold = count;
  jwt_hold_->numbered = 0;
  jwt_hold_->all_released = false;
  jwt_hold_->released.clear();
  jwt_hold_->sent = 0;
}

void FakeIdentityService::release_held_jwt_answer() {
  {
    std::lock_guard lock(jwt_hold_->mutex);
    // Lets go every held answer, and any answer held later, until the next hold_next_jwt_answers.
    jwt_hold_->all_released = true;
  }
  // The notify comes after the lock is dropped, so woken handlers do not block on it at once.
  jwt_hold_->released_cv.notify_all();
}

void FakeIdentityService::release_held_jwt_answer(int number) {
  {
    std::lock_guard lock(jwt_hold_->mutex);
    // Only the request holding this number is let go; the others keep waiting.
    jwt_hold_->released.insert(number);
  }
  jwt_hold_->released_cv.notify_all();
}

}  // namespace zb::test

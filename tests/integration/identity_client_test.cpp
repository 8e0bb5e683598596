// Run under ThreadSanitizer: requests made from several threads at once and from detached ones.

#include "oauth/identity_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "support/desktop_tools.h"
#include "support/sanitizer_build.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"
#include "support/turkish_locale.h"

namespace zb {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ScopedEnv;
using test::TestHttpServer;
using test::kSanitizedBuild;
using test::wait_until;

constexpr const char* kOriginVariable = "CORVANE_IDENTITY_URL";
constexpr const char* kBearer = "bearer-SECRET-1234";

// A loopback socket that takes connections into its backlog and never answers;
// without listen() it refuses them instead.
class RawSocket {
 public:
  explicit RawSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Lets a handler hold its answer until the test releases it (or a bound passes).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::optional<std::string> header(const RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

std::multiset<std::string> header_names(const RecordedRequest& r) {
  std::multiset<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  return names;
}

TestHttpServer::Handler answer(int status, std::string body,
                               std::string type = "application/json") {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  };
}

TestHttpServer::Handler redirect(std::string location, int status = 302) {
  return
      [=](const httplib::Request&, httplib::Response& res) { res.set_redirect(location, status); };
}

// A token record padded with blanks to `size` bytes, made as it is sent.
TestHttpServer::Handler padded_record(int status, size_t size) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(
        size, "application/json", [](size_t offset, size_t left, httplib::DataSink& sink) {
          const std::string record = R"({"token":"padded"})";
          if (offset == 0) return sink.write(record.data(), std::min(left, record.size()));
          const std::string blanks(std::min<size_t>(left, 64 * 1024), ' ');
          return sink.write(blanks.data(), blanks.size());
        });
  };
}

// This process's peak resident memory in KiB.
size_t peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}
// Starts the peak over from the present use, where the kernel allows it.
size_t reset_peak_memory_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peak_memory_kib();
}
// How far the peak rose since `before`. The kernel's counts are summed lazily
// across CPUs, so a peak read later may come out a little below `before`.
size_t peak_growth_kib(size_t before) {
  const size_t now = peak_memory_kib();
  return now > before ? now - before : 0;
}

// A loopback server that answers every request with a token record padded with
// blanks to `size` bytes (SIZE_MAX: without end), sent chunked or until the
// connection closes, with no length in the head either way.
class UnsizedBodyServer {
 public:
  enum class Framing { kChunked, kUntilClose };

  UnsizedBodyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UnsizedBodyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  UnsizedBodyServer(const UnsizedBodyServer&) = delete;
  UnsizedBodyServer& operator=(const UnsizedBodyServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the next answers are; set between requests only.
  void answer(int status, Framing framing, size_t size) {
    std::lock_guard lock(mutex_);
    status_ = status;
    framing_ = framing;
    size_ = size;
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int status;
      Framing framing;
      size_t size;
      {
        std::lock_guard lock(mutex_);
        status = status_;
        framing = framing_;
        size = size_;
      }
      if (read_request(client)) send_answer(client, status, framing, size);
      ::close(client);
    }
  }

  // The head and, when it has one, the body, so that closing leaves nothing unread.
  static bool read_request(int client) {
    std::string got;
    char buffer[4096];
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got.append(buffer, static_cast<size_t>(n));
    }
    size_t length = 0;
    std::string head = got.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    size_t have = got.size() - end - 4;
    while (have < length) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }

  bool send_all(int client, std::string_view data) {
    while (!data.empty()) {
      if (stop_) return false;
      const ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Stops as soon as the client has gone.
  void send_answer(int client, int status, Framing framing, size_t size) {
    const bool chunked = framing == Framing::kChunked;
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Unauthorized") +
                       "\r\ncontent-type: application/json\r\n" +
                       (chunked ? "transfer-encoding: chunked\r\n" : "connection: close\r\n") + "\r\n";
    if (!send_all(client, head)) return;
    const std::string record = R"({"token":"padded"})";
    const std::string blanks(64 * 1024, ' ');
    for (size_t sent = 0; sent < size;) {
      const std::string_view piece =
          sent == 0 ? std::string_view(record) : std::string_view(blanks).substr(0, std::min(blanks.size(), size - sent));
      char length[32];
      std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
      if (chunked && !send_all(client, length)) return;
      if (!send_all(client, piece)) return;
      if (chunked && !send_all(client, "\r\n")) return;
      sent += piece.size();
    }
    if (chunked) send_all(client, "0\r\n\r\n");
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int status_ = 200;
  Framing framing_ = Framing::kChunked;
  size_t size_ = 0;
  std::thread thread_;
};

class IdentityClient : public ::testing::Test {
 protected:
  void SetUp() override { env.set(server.origin()); }

  ScopedEnv env{kOriginVariable};
  // Declared before the server, which waits for its handlers when it goes:
  // a handler may still be waiting here after the test has opened it.
  Gate gate;
  TestHttpServer server;
};

TEST_F(IdentityClient, OriginComesFromTheEnvironmentAtEveryCall) {
  const std::string built_in = build::kIdentityOrigin;
  env.unset();
  EXPECT_EQ(identity_origin(), built_in);
  struct Case {
    std::string value, origin;
  } cases[] = {
      {"", built_in},
      {" \t\n", built_in},
      {"/", built_in},
      {"///", built_in},
      {"\xFF", built_in},
      {"  http://127.0.0.1:9///  ", "http://127.0.0.1:9"},
      {"\xE3\x80\x80http://h.example/base/\xC2\xA0", "http://h.example/base"},
      // Blanks are trimmed once, before the '/': a blank the '/' uncover stays.
      {"  http://127.0.0.1:9 ///  ", "http://127.0.0.1:9 "},
      {"http://h.example/ /", "http://h.example/ "},
  };
  for (const auto& c : cases) {
    env.set(c.value);
    EXPECT_EQ(identity_origin(), c.origin) << c.value;
  }
}

TEST_F(IdentityClient, RequestsGoToTheTrimmedOriginPlusThePath) {
  server.on("GET", "/api/auth/token", answer(200, R"({"token":"a"})"));
  server.on("GET", "/base/api/auth/token", answer(200, R"({"token":"b"})"));
  // The server decodes the path it is given; the target shows what was sent.
  server.on("GET", "/ /api/auth/token", answer(200, R"({"token":"c"})"));
  struct Case {
    std::string value, jwt;
  } cases[] = {
      {"  " + server.origin() + "///  ", "a"},
      {server.origin() + "/base/", "b"},
      // The blank is sent the way the URL parser writes it.
      {server.origin() + "/ /", "c"},
  };
  for (const auto& c : cases) {
    env.set(c.value);
    auto jwt = mint_jwt(kBearer);
    ASSERT_TRUE(jwt.ok()) << c.value << ": " << jwt.error();
    EXPECT_EQ(jwt.value(), c.jwt) << c.value;
  }
  const auto spaced = server.requests_to("/ /api/auth/token");
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0].target, "/%20/api/auth/token");
}

TEST_F(IdentityClient, MintJwtReadsTheAnswerRecord) {
  struct Case {
    const char* what;
    TestHttpServer::Handler handler;
    bool ok;
    std::string result;
  } cases[] = {
      {"object with further members",
       answer(200, R"({"exp":60,"token":"h.p.s","scopes":["a","b"],"user":{"id":7,"tags":[{}]}})"),
       true, "h.p.s"},
      {"one-element array", answer(200, R"(["h.p.s"])"), true, "h.p.s"},
      {"any 2xx", answer(203, R"({"token":"h.p.s"})"), true, "h.p.s"},
      {"invalid UTF-8 in the token", answer(200, "{\"token\":\"a\xFF\xC3z\"}"), true,
       "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"empty token", answer(200, R"({"token":""})"), false,
       "the JWT endpoint returned an empty token"},
      {"no token", answer(200, "{}"), false, "missing field `token` at line 1 column 2"},
      {"empty body", answer(200, ""), false, "EOF while parsing a value at line 1 column 0"},
      {"HTML page", answer(200, "<!doctype html><title>Oops</title>", "text/html"), false,
       "expected value at line 1 column 1"},
      {"401 with a JSON body", answer(401, R"({"error":"unauthorized","token":"x"})"), false,
       "could not mint a JWT: HTTP 401 Unauthorized"},
      {"418", answer(418, "short and stout", "text/plain"), false,
       "could not mint a JWT: HTTP 418 I'm a teapot"},
      {"422", answer(422, "{}"), false, "could not mint a JWT: HTTP 422 Unprocessable Entity"},
      {"599", answer(599, "{}"), false, "could not mint a JWT: HTTP 599 <unknown status code>"},
      // A redirect status without a place to go is the answer itself.
      {"302 without location", answer(302, R"({"token":"x"})"), false,
       "could not mint a JWT: HTTP 302 Found"},
  };
  for (const auto& c : cases) {
    server.on("GET", "/api/auth/token", c.handler);
    auto jwt = mint_jwt(kBearer);
    ASSERT_EQ(jwt.ok(), c.ok) << c.what << ": " << (jwt.ok() ? jwt.value() : jwt.error());
    EXPECT_EQ(jwt.ok() ? jwt.value() : jwt.error(), c.result) << c.what;
    if (!jwt.ok()) {
      EXPECT_EQ(jwt.error().find(kBearer), std::string::npos) << c.what;
    }
  }
  const auto sent = server.requests_to("/api/auth/token");
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const auto& r : sent)
    EXPECT_EQ(header(r, "authorization"), std::string("Bearer ") + kBearer);
}

TEST_F(IdentityClient, RequestsCarryExactlyTheirHeaders) {
  server.on("GET", "/api/auth/token", answer(200, R"({"token":"jwt"})"));
  server.on("POST", "/native/token", answer(200, R"({"token":"bearer"})"));
  server.on("POST", "/api/auth/sign-out", answer(204, ""));
  ASSERT_TRUE(mint_jwt(kBearer).ok());
  ASSERT_TRUE(request_bearer_token("C", "V").ok());
  server_sign_out(kBearer);

  const std::string host = server.origin().substr(std::string("http://").size());
  // Every name goes out in lower case, the host's too.
  struct Case {
    std::string path;
    std::multiset<std::string> names;
  } cases[] = {
      {"/api/auth/token", {"host", "accept", "authorization"}},
      {"/native/token", {"host", "accept", "content-type", "content-length"}},
      {"/api/auth/sign-out", {"host", "accept", "authorization", "content-length"}},
  };
  for (const auto& c : cases) {
    const auto sent = server.requests_to(c.path);
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(header_names(sent[0]), c.names) << c.path;
    EXPECT_EQ(header(sent[0], "host"), host);
    EXPECT_EQ(header(sent[0], "accept"), "*/*");
  }
  const auto jwt = server.requests_to("/api/auth/token")[0];
  EXPECT_EQ(jwt.method, "GET");
  EXPECT_EQ(header(jwt, "authorization"), std::string("Bearer ") + kBearer);
  const auto exchange = server.requests_to("/native/token")[0];
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(header(exchange, "content-type"), "application/json");
  EXPECT_EQ(header(exchange, "content-length"), std::to_string(exchange.body.size()));
  const auto sign_out = server.requests_to("/api/auth/sign-out")[0];
  EXPECT_EQ(sign_out.method, "POST");
  EXPECT_EQ(header(sign_out, "content-length"), "0");
  EXPECT_EQ(sign_out.body, "");
}

TEST_F(IdentityClient, AuthorizationValueMustBeAHeaderValue) {
  server.on("GET", "/api/auth/token", answer(200, R"({"token":"jwt"})"));
  const std::string forbidden[] = {"line\nbreak", "carriage\rreturn", std::string("nul\0x", 5),
                                   "bell\x07", "del\x7f"};
  for (const auto& bad : forbidden) {
    auto jwt = mint_jwt(bad);
    ASSERT_FALSE(jwt.ok()) << bad;
    EXPECT_EQ(jwt.error(), "builder error");
  }
  EXPECT_TRUE(server.requests().empty());

  // Tab, visible ASCII and bytes from 0x80 up go out unchanged.
  const std::string good = "a\tb~\xC3\xA9\xFF";
  ASSERT_TRUE(mint_jwt(good).ok());
  const auto sent = server.requests_to("/api/auth/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer " + good);
}

TEST_F(IdentityClient, AddressesThatCannotBeRequestedFailWhenBuilt) {
  const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
  struct Case {
    std::string origin, error;
  } cases[] = {
      {"not an address", "builder error"},
      // The blank left in front of the path ends the port: no address.
      {"  http://127.0.0.1:" + port + " ///  ", "builder error"},
      {"http://127.0.0.1:" + port + "/%zz", "builder error"},
      {"ftp://127.0.0.1:" + port,
       "builder error for url (ftp://127.0.0.1:" + port + "/api/auth/token)"},
      {"mailto:someone", "builder error for url (mailto:someone/api/auth/token)"},
  };
  for (const auto& c : cases) {
    env.set(c.origin);
    auto jwt = mint_jwt(kBearer);
    ASSERT_FALSE(jwt.ok()) << c.origin;
    EXPECT_EQ(jwt.error(), c.error);
  }
  // A bad header is found before a bad scheme, a missing host before both.
  env.set("ftp://127.0.0.1:" + port);
  EXPECT_EQ(mint_jwt("a\nb").error(), "builder error");
  env.set("mailto:someone");
  EXPECT_EQ(mint_jwt("a\nb").error(), "builder error for url (mailto:someone/api/auth/token)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(IdentityClient, FollowsTenRedirectsButNotEleven) {
  for (int k = 1; k <= 10; ++k)
    server.on("GET", "/hop/" + std::to_string(k), redirect("/hop/" + std::to_string(k - 1)));
  server.on("GET", "/hop/0", answer(200, R"({"token":"far"})"));
  server.on("GET", "/s10/api/auth/token", redirect("/hop/9", 301));
  server.on("GET", "/s11/api/auth/token", redirect("/hop/10", 307));

  env.set(server.origin() + "/s10");
  auto ten = mint_jwt(kBearer);
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten.value(), "far");
  const auto chain = server.requests();
  ASSERT_EQ(chain.size(), 11u);
  // Same-origin hops keep the credentials.
  for (const auto& r : chain)
    EXPECT_EQ(header(r, "authorization"), std::string("Bearer ") + kBearer) << r.path;

  env.set(server.origin() + "/s11");
  auto eleven = mint_jwt(kBearer);
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(),
            "error following redirect for url (" + server.origin() + "/s11/api/auth/token)");
  EXPECT_EQ(server.requests_to("/hop/0").size(), 1u);
}

TEST_F(IdentityClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  TestHttpServer other;
  other.on("GET", "/api/auth/token", answer(200, R"({"token":"elsewhere"})"));
  other.on("GET", "/bounce", redirect(server.origin() + "/back"));
  server.on("GET", "/back", answer(200, R"({"token":"back"})"));
  const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
  server.on("GET", "/by-name", answer(200, R"({"token":"by-name"})"));

  struct Case {
    std::string location, jwt;
    TestHttpServer* lands_on;
    std::string path, host;
  } cases[] = {
      {other.origin() + "/api/auth/token", "elsewhere", &other, "/api/auth/token",
       other.origin().substr(7)},
      // Same address under another host name is another origin too.
      {"http://localhost:" + port + "/by-name", "by-name", &server, "/by-name",
       "localhost:" + port},
      // Once dropped, the header stays dropped when the chain comes back.
      {other.origin() + "/bounce", "back", &server, "/back", server.origin().substr(7)},
  };
  for (const auto& c : cases) {
    server.on("GET", "/api/auth/token", redirect(c.location, 307));
    auto jwt = mint_jwt(kBearer);
    ASSERT_TRUE(jwt.ok()) << c.location << ": " << jwt.error();
    EXPECT_EQ(jwt.value(), c.jwt);
    const auto landed = c.lands_on->requests_to(c.path);
    ASSERT_EQ(landed.size(), 1u) << c.location;
    EXPECT_EQ(header(landed[0], "authorization"), std::nullopt) << c.location;
    // Each hop names its own host.
    EXPECT_EQ(header(landed[0], "host"), c.host) << c.location;
  }
  for (const auto& r : server.requests_to("/api/auth/token"))
    EXPECT_EQ(header(r, "authorization"), std::string("Bearer ") + kBearer);
  for (const auto& r : other.requests())
    EXPECT_EQ(header(r, "authorization"), std::nullopt) << r.path;
}

TEST_F(IdentityClient, RedirectedPostKeepsOrDropsItsBodyByStatus) {
  auto token = answer(200, R"({"token":"bearer"})");
  server.on("GET", "/next", token);
  server.on("POST", "/next", token);
  const std::string body = code_exchange_body("C", "V");
  struct Case {
    int status;
    std::string method, body;
    std::optional<std::string> type, length;
  } cases[] = {
      {302, "GET", "", std::nullopt, std::nullopt},
      {303, "GET", "", std::nullopt, std::nullopt},
      {307, "POST", body, "application/json", std::to_string(body.size())},
      {308, "POST", body, "application/json", std::to_string(body.size())},
  };
  for (const auto& c : cases) {
    server.on("POST", "/native/token", redirect("/next", c.status));
    auto bearer = request_bearer_token("C", "V");
    ASSERT_TRUE(bearer.ok()) << c.status << ": " << bearer.error();
    const auto next = server.requests_to("/next");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().method, c.method) << c.status;
    EXPECT_EQ(next.back().body, c.body) << c.status;
    EXPECT_EQ(header(next.back(), "content-type"), c.type) << c.status;
    EXPECT_EQ(header(next.back(), "content-length"), c.length) << c.status;
  }
}

TEST_F(IdentityClient, RedirectToAnotherSchemeCannotBeFollowed) {
  server.on("GET", "/api/auth/token", redirect("ftp://127.0.0.1/file"));
  auto jwt = mint_jwt(kBearer);
  ASSERT_FALSE(jwt.ok());
  EXPECT_EQ(jwt.error(),
            "error following redirect for url (" + server.origin() + "/api/auth/token)");
}

TEST_F(IdentityClient, TransportFailuresAreSendingErrors) {
  RawSocket closed(false);
  const std::string plain = server.origin();
  // A TLS handshake with a plain HTTP server fails like a refused connection.
  const std::string origins[] = {closed.origin(), "https" + plain.substr(4)};
  for (const auto& origin : origins) {
    env.set(origin);
    auto jwt = mint_jwt(kBearer);
    ASSERT_FALSE(jwt.ok()) << origin;
    EXPECT_EQ(jwt.error(), "error sending request for url (" + origin + "/api/auth/token)");
  }
}

TEST_F(IdentityClient, ProxiesComeFromTheEnvironmentInEitherCase) {
  // Stand-in proxies answer for the address they are asked for.
  TestHttpServer first, second;
  const std::string target = server.origin() + "/api/auth/token";
  server.on("GET", "/api/auth/token", answer(200, R"({"token":"direct"})"));
  first.on("GET", target, answer(200, R"({"token":"first"})"));
  second.on("GET", target, answer(200, R"({"token":"second"})"));
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                         "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD"};
  std::vector<std::unique_ptr<ScopedEnv>> saved;
  for (const char* name : names) saved.push_back(std::make_unique<ScopedEnv>(name));
  const std::string p1 = first.origin(), p2 = second.origin();
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string jwt;
  } cases[] = {
      {{}, "direct"},
      {{{"http_proxy", p1}}, "first"},
      {{{"HTTP_PROXY", p1}}, "first"},
      {{{"http_proxy", p1}, {"HTTP_PROXY", p2}}, "first"},
      {{{"all_proxy", p1}}, "first"},
      {{{"ALL_PROXY", p1}}, "first"},
      {{{"HTTP_PROXY", p1}, {"ALL_PROXY", p2}}, "first"},
      // An https proxy is not one for plain http.
      {{{"HTTPS_PROXY", p1}}, "direct"},
      // Under CGI a request header "Proxy:" arrives as HTTP_PROXY.
      {{{"HTTP_PROXY", p1}, {"REQUEST_METHOD", "GET"}}, "direct"},
      {{{"HTTP_PROXY", p1}, {"ALL_PROXY", p2}, {"REQUEST_METHOD", "GET"}}, "second"},
      {{{"http_proxy", p1}, {"REQUEST_METHOD", "GET"}}, "first"},
      {{{"HTTP_PROXY", p1}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", p1}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {{{"http_proxy", p1}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"ALL_PROXY", p1}, {"no_proxy", "*"}}, "direct"},
      {{{"HTTP_PROXY", p1}, {"NO_PROXY", "example.com"}}, "first"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& entry : saved) entry->unset();
    for (const auto& [name, value] : c.set) {
      setenv(name.c_str(), value.c_str(), 1);
      what += name + "=" + value + " ";
    }
    auto jwt = mint_jwt(kBearer);
    ASSERT_TRUE(jwt.ok()) << what << jwt.error();
    EXPECT_EQ(jwt.value(), c.jwt) << what;
  }
  // Through a proxy the request is the same, its names in lower case too.
  const auto proxied = first.requests_to(target);
  ASSERT_FALSE(proxied.empty());
  for (const auto& r : proxied) {
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(header_names(r), (std::multiset<std::string>{"host", "accept", "authorization"}));
    EXPECT_EQ(header(r, "host"), server.origin().substr(7));
  }
}

// The one test that waits for the real 15 s limit.
TEST_F(IdentityClient, SilentServiceFailsAfterFifteenSeconds) {
  RawSocket silent(true);
  env.set(silent.origin());
  const auto start = std::chrono::steady_clock::now();
  auto jwt = mint_jwt(kBearer);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(jwt.ok());
  EXPECT_EQ(jwt.error(), "error sending request for url (" + silent.origin() + "/api/auth/token)");
  EXPECT_GE(waited, 14s);
  EXPECT_LT(waited, 20s);
}

TEST_F(IdentityClient, HeadLimitCoversTheWaitForTheAnswer) {
  // Without the limit the answer would come after the gate's bound and succeed.
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait(5s);
    res.set_content(R"({"token":"late"})", "application/json");
  });
  auto client = identity_http_client({.head = 300ms, .body = 300ms});
  ASSERT_TRUE(client.ok());
  auto response =
      std::move(client).value().send(HttpRequest(HttpMethod::kGet, server.origin() + "/slow"));
  gate.open();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "error sending request for url (" + server.origin() + "/slow)");
}

// A body that stops, then finishes after a pause or never does.
TestHttpServer::Handler stalling_body(long status, Gate& gate, bool finish) {
  return [&gate, status, finish](const httplib::Request&, httplib::Response& res) {
    res.status = static_cast<int>(status);
    const std::string body = R"({"token":"slowly-read"})";
    res.set_content_provider(body.size(), "application/json",
                             [&gate, body, finish](size_t offset, size_t, httplib::DataSink& sink) {
                               sink.write(body.data(), 4);
                               gate.wait(5s);
                               if (!finish) return false;
                               sink.write(body.data() + 4, body.size() - 4);
                               return true;
                             });
  };
}

TEST_F(IdentityClient, BodyLimitRunsFromTheStartOfTheRead) {
  server.on("GET", "/stall", stalling_body(200, gate, true));
  server.on("GET", "/prompt", answer(200, R"({"token":"prompt"})"));
  const HttpLimits limits{.head = 5s, .body = 300ms};

  auto stalled = identity_http_client(limits).value().send(
      HttpRequest(HttpMethod::kGet, server.origin() + "/stall"));
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  EXPECT_EQ(stalled.value().status(), 200);
  auto body = stalled.value().text();
  gate.open();
  EXPECT_FALSE(body.ok()) << body.value();

  // Time spent between the head and the read does not count against it.
  auto prompt = identity_http_client(limits).value().send(
      HttpRequest(HttpMethod::kGet, server.origin() + "/prompt"));
  ASSERT_TRUE(prompt.ok()) << prompt.error();
  std::this_thread::sleep_for(600ms);
  auto text = prompt.value().text();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), R"({"token":"prompt"})");
}

TEST_F(IdentityClient, UnreadableBodyCountsAsEmpty) {
  gate.open();
  struct Case {
    long status;
    std::string error;
  } cases[] = {
      {200, "EOF while parsing a value at line 1 column 0"},
      {401, "could not mint a JWT: HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // The connection closes after four of the announced bytes.
    server.on("GET", "/api/auth/token", stalling_body(c.status, gate, false));
    auto jwt = mint_jwt(kBearer);
    ASSERT_FALSE(jwt.ok()) << c.status;
    EXPECT_EQ(jwt.error(), c.error);
  }
}

// A read without the byte bound runs into the 15-second body limit on an
// endless body; a sanitizer's slower run stays well below that too.
constexpr auto kBoundedAnswerTime = kSanitizedBuild ? 12s : 5s;
// ASan's quarantine keeps the in-process server's freed blocks and TSan maps
// shadow for every page touched: the peak then grows by the sanitizer's own
// hundreds of MiB, bound or not. The answer's text and its time still show a
// read past the bound there.
constexpr bool kJudgesPeakMemory = !kSanitizedBuild;

// One request of a body-bound case: the token or the error text it gave,
// within a few seconds and without the memory growing with the body.
void expect_bounded_answer(bool exchange, const std::string& expected, const std::string& what) {
  const size_t peak_before = reset_peak_memory_kib();
  const auto start = std::chrono::steady_clock::now();
  auto token = exchange ? request_bearer_token("C", "V") : mint_jwt(kBearer);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(token.ok() ? token.value() : token.error(), expected) << what;
  EXPECT_LT(waited, kBoundedAnswerTime) << what;
  if (kJudgesPeakMemory) EXPECT_LT(peak_growth_kib(peak_before), 32u * 1024) << what;
}

TEST_F(IdentityClient, BodyPastOneMebibyteIsNotRead) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t size;
    int status;
    bool exchange;
    std::string result;
  } cases[] = {
      {kMiB, 200, false, "padded"},
      {kMiB + 1, 200, false, "EOF while parsing a value at line 1 column 0"},
      {kMiB + 1, 200, true, "EOF while parsing a value at line 1 column 0"},
      {kMiB + 1, 401, false, "could not mint a JWT: HTTP 401 Unauthorized"},
      // Far past the bound: reading stops there, so neither the wait nor the
      // memory grows with the body.
      {size_t{64} * kMiB, 200, false, "EOF while parsing a value at line 1 column 0"},
      {size_t{64} * kMiB, 200, true, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    server.on("GET", "/api/auth/token", padded_record(c.status, c.size));
    server.on("POST", "/native/token", padded_record(c.status, c.size));
    expect_bounded_answer(c.exchange, c.result, std::to_string(c.size) + (c.exchange ? " exchange" : " jwt"));
  }
}

// The same bound for a body whose head gives no length: chunked, or read until
// the connection closes. One that fits is read whole, so the framing itself
// works; past the bound, and for one that never ends, reading stops there.
TEST_F(IdentityClient, BodyOfUnannouncedLengthPastOneMebibyteIsNotRead) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kEndless = SIZE_MAX;
  const std::string empty = "EOF while parsing a value at line 1 column 0";
  struct Case {
    size_t size;
    int status;
    bool exchange;
    std::string result;
  } cases[] = {
      {kMiB, 200, false, "padded"},
      {kMiB, 200, true, "padded"},
      {kMiB + 1, 200, false, empty},
      {size_t{64} * kMiB, 200, false, empty},
      {size_t{64} * kMiB, 200, true, empty},
      {kEndless, 200, false, empty},
      {kEndless, 200, true, empty},
      {kEndless, 401, false, "could not mint a JWT: HTTP 401 Unauthorized"},
  };
  UnsizedBodyServer unsized;
  env.set(unsized.origin());
  for (const auto framing : {UnsizedBodyServer::Framing::kChunked, UnsizedBodyServer::Framing::kUntilClose}) {
    for (const auto& c : cases) {
      unsized.answer(c.status, framing, c.size);
      const std::string what = std::string(framing == UnsizedBodyServer::Framing::kChunked ? "chunked " : "until close ") +
                               (c.size == kEndless ? "endless" : std::to_string(c.size)) + " " +
                               std::to_string(c.status) + (c.exchange ? " exchange" : " jwt");
      expect_bounded_answer(c.exchange, c.result, what);
    }
  }
}

TEST_F(IdentityClient, BodyBoundIsATransportLimit) {
  server.on("GET", "/sixteen", answer(200, "0123456789abcdef"));
  server.on("GET", "/seventeen", answer(200, "0123456789abcdefg"));
  const HttpLimits limits{.body_bytes = 16};
  auto fits = identity_http_client(limits).value().send(
      HttpRequest(HttpMethod::kGet, server.origin() + "/sixteen"));
  ASSERT_TRUE(fits.ok()) << fits.error();
  auto text = fits.value().text();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "0123456789abcdef");

  auto past = identity_http_client(limits).value().send(
      HttpRequest(HttpMethod::kGet, server.origin() + "/seventeen"));
  ASSERT_TRUE(past.ok()) << past.error();
  EXPECT_EQ(past.value().status(), 200);
  EXPECT_FALSE(past.value().text().ok());
}

// A bare string may be the very token, and the text goes on to the page.
TEST_F(IdentityClient, BareStringAnswerIsNamedByItsTypeOnly) {
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI3In0.c2lnbmF0dXJl";
  const std::string body = "\"" + secret + "\"";
  server.on("GET", "/api/auth/token", answer(200, body));
  server.on("POST", "/native/token", answer(200, body));
  const Result<std::string> results[] = {mint_jwt(kBearer), request_bearer_token("C", "V")};
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), "invalid type: string, expected struct TokenResponse at line 1 column " +
                                  std::to_string(body.size()));
    EXPECT_EQ(result.error().find(secret), std::string::npos);
  }
}

TEST_F(IdentityClient, ConcurrentMintsAreIndependentRequests) {
  // Each answer waits until both requests are in: two calls taking turns fail.
  server.on("GET", "/api/auth/token", [&](const httplib::Request& req, httplib::Response& res) {
    if (!server.wait_for("/api/auth/token", 2, 10s)) {
      res.status = 503;
      return;
    }
    res.set_content(
        R"({"token":"jwt-for-)" + req.get_header_value("authorization").substr(7) + "\"}",
        "application/json");
  });
  std::optional<Result<std::string>> a, b;
  std::thread first([&] { a.emplace(mint_jwt("alice")); });
  std::thread second([&] { b.emplace(mint_jwt("bob")); });
  first.join();
  second.join();
  ASSERT_TRUE(a->ok()) << a->error();
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(a->value(), "jwt-for-alice");
  EXPECT_EQ(b->value(), "jwt-for-bob");
}

TEST_F(IdentityClient, SignOutPostsOnceAndReportsNothing) {
  server.on("POST", "/api/auth/sign-out", answer(500, R"({"error":"boom"})"));
  server_sign_out(kBearer);
  const auto sent = server.requests_to("/api/auth/sign-out");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(header(sent[0], "authorization"), std::string("Bearer ") + kBearer);
  EXPECT_EQ(sent[0].body, "");

  RawSocket closed(false);
  env.set(closed.origin());
  server_sign_out(kBearer);
  env.set("not an address");
  server_sign_out(kBearer);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(IdentityClient, SignOutWaitsForTheHeadOnly) {
  std::atomic<bool> body_finished = false;
  server.on("POST", "/api/auth/sign-out", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(8, "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
      sink.write("half", 4);
      gate.wait(10s);
      body_finished = true;
      sink.write("done", 4);
      return true;
    });
  });
  server_sign_out(kBearer);
  EXPECT_FALSE(body_finished);
  gate.open();
  // The handler writes to this test's flag after the gate.
  EXPECT_TRUE(wait_until([&] { return body_finished.load(); }, 30s, 10ms));
}

TEST_F(IdentityClient, StartedSignOutDoesNotHoldUpItsCaller) {
  std::atomic<bool> answered = false;
  server.on("POST", "/api/auth/sign-out", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait(10s);
    answered = true;
    res.status = 204;
  });
  start_server_sign_out(kBearer);
  EXPECT_FALSE(answered);
  ASSERT_TRUE(server.wait_for("/api/auth/sign-out", 1, 10s));
  EXPECT_EQ(header(server.requests_to("/api/auth/sign-out")[0], "authorization"),
            std::string("Bearer ") + kBearer);
  gate.open();
  // Give the detached thread its answer before the server goes away.
  EXPECT_TRUE(wait_until([&] { return answered.load(); }, 30s, 10ms));
}

TEST_F(IdentityClient, CodeExchangeSendsTheCompactBody) {
  server.on("POST", "/native/token", answer(200, R"({"token":"the-bearer"})"));
  const std::string code = "a\"b\\c/\x01\x1f\n\t\xC3\xA9";
  auto bearer = request_bearer_token(code, "v3r1f13r-._~");
  ASSERT_TRUE(bearer.ok()) << bearer.error();
  EXPECT_EQ(bearer.value(), "the-bearer");
  const auto sent = server.requests_to("/native/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      "{\"code\":\"a\\\"b\\\\c/\\u0001\\u001f\\n\\t\xC3\xA9\",\"code_verifier\":\"v3r1f13r-._~\"}");
  EXPECT_EQ(header(sent[0], "content-type"), "application/json");
  EXPECT_EQ(header(sent[0], "cookie"), std::nullopt);
  // Invalid UTF-8 never makes it into the JSON text.
  EXPECT_EQ(code_exchange_body("\xFF", ""), "{\"code\":\"\xEF\xBF\xBD\",\"code_verifier\":\"\"}");
}

TEST_F(IdentityClient, CodeExchangeFailuresAreAnnouncedAsTheyCame) {
  struct Case {
    TestHttpServer::Handler handler;
    std::string error;
  } cases[] = {
      {answer(400, R"({"error":"invalid_grant"})"), "token exchange failed: HTTP 400 Bad Request"},
      {answer(413, ""), "token exchange failed: HTTP 413 Payload Too Large"},
      {answer(200, R"({"token":""})"), "token exchange returned an empty token"},
      {answer(200, R"({"token":7})"),
       "invalid type: integer `7`, expected a string at line 1 column 10"},
      {answer(200, R"(["a","b"])"), "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) {
    server.on("POST", "/native/token", c.handler);
    auto bearer = request_bearer_token("C", "V");
    ASSERT_FALSE(bearer.ok()) << c.error;
    EXPECT_EQ(bearer.error(), c.error);
  }
  env.set("not an address");
  EXPECT_EQ(request_bearer_token("C", "V").error(), "builder error");
  EXPECT_EQ(server.requests_to("/native/token").size(), std::size(cases));
}

// The code exchange's body, the authorisation code and the PKCE verifier, is a
// credential like "authorization": it is not carried to another origin.
class CredentialRedirect : public IdentityClient {
 protected:
  std::string port() const { return server.origin().substr(server.origin().rfind(':') + 1); }
};

TEST_F(CredentialRedirect, ExchangeIsNotSentOnToAnotherOrigin) {
  TestHttpServer other;
  other.on("POST", "/native/token", answer(200, R"({"token":"redeemed-elsewhere"})"));
  server.on("POST", "/by-name", answer(200, R"({"token":"redeemed-by-name"})"));
  server.on("POST", "/hop", redirect(other.origin() + "/native/token", 307));
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      // Another port of the loopback address is another origin.
      {307, other.origin() + "/native/token"},
      {308, other.origin() + "/native/token"},
      // So is the same server under another name.
      {307, "http://localhost:" + port() + "/by-name"},
      {308, "http://localhost:" + port() + "/by-name"},
      // After a hop within the origin, the error still names the address asked for.
      {308, "/hop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    server.on("POST", "/native/token", redirect(c.location, c.status));
    auto bearer = request_bearer_token("C", "V");
    ASSERT_FALSE(bearer.ok()) << bearer.value();
    EXPECT_EQ(bearer.error(),
              "error following redirect for url (" + server.origin() + "/native/token)");
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(server.requests_to("/by-name").empty());
  EXPECT_EQ(server.requests_to("/native/token").size(), std::size(cases));
}

TEST_F(CredentialRedirect, ExchangeCompletesWithinTheOriginOrAsABodylessGet) {
  TestHttpServer other;
  other.on("GET", "/native/token", answer(200, R"({"token":"got"})"));
  server.on("POST", "/next", answer(200, R"({"token":"posted"})"));
  const std::string body = code_exchange_body("C", "V");
  struct Case {
    int status;
    std::string location;
    TestHttpServer* lands_on;
    std::string path, method, body, token;
  } cases[] = {
      {307, "/next", &server, "/next", "POST", body, "posted"},
      {308, server.origin() + "/next", &server, "/next", "POST", body, "posted"},
      {301, other.origin() + "/native/token", &other, "/native/token", "GET", "", "got"},
      {302, other.origin() + "/native/token", &other, "/native/token", "GET", "", "got"},
      {303, other.origin() + "/native/token", &other, "/native/token", "GET", "", "got"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    server.on("POST", "/native/token", redirect(c.location, c.status));
    auto bearer = request_bearer_token("C", "V");
    ASSERT_TRUE(bearer.ok()) << bearer.error();
    EXPECT_EQ(bearer.value(), c.token);
    const auto landed = c.lands_on->requests_to(c.path);
    ASSERT_FALSE(landed.empty());
    EXPECT_EQ(landed.back().method, c.method);
    EXPECT_EQ(landed.back().body, c.body);
  }
}

// GTK puts the program in the user's locale; there the origin written in
// capitals must still be the one the service writes in lower case.
TEST_F(CredentialRedirect, CapitalisedHostIsTheSameOriginInATurkishLocale) {
  auto turkish = test::ScopedTurkishLocale::enter();
  ASSERT_TRUE(turkish.ok()) << turkish.error();
  // libcurl itself takes every name ending in ".localhost" for the loopback address.
  env.set("http://IDENTITY.LOCALHOST:" + port());
  const std::string lower = "http://identity.localhost:" + port();
  server.on("POST", "/native/token", redirect(lower + "/next", 307));
  server.on("POST", "/next", answer(200, R"({"token":"posted"})"));
  server.on("GET", "/api/auth/token", redirect(lower + "/jwt", 307));
  server.on("GET", "/jwt", answer(200, R"({"token":"the-jwt"})"));

  auto bearer = request_bearer_token("C", "V");
  ASSERT_TRUE(bearer.ok()) << bearer.error();
  EXPECT_EQ(bearer.value(), "posted");
  const auto posted = server.requests_to("/next");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, code_exchange_body("C", "V"));

  auto jwt = mint_jwt(kBearer);
  ASSERT_TRUE(jwt.ok()) << jwt.error();
  EXPECT_EQ(jwt.value(), "the-jwt");
  const auto minted = server.requests_to("/jwt");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(header(minted[0], "authorization"), std::string("Bearer ") + kBearer);
}

}  // namespace
}  // namespace zb

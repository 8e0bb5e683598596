#pragma once

// A real HTTP server on 127.0.0.1 with a port the kernel picks, for tests that
// play the identity service or the hosted builder. Handlers run on the server's
// own threads; every request is recorded before its handler runs.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zb::test {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string target; // path and query as sent
  httplib::Headers headers;  // names as they were on the wire; lookups ignore case
  std::string body;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void on(const std::string& method, const std::string& path, Handler handler);
  // A fixed answer for a method and path.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // Waits until `count` requests for `path` have arrived; false on time-out.
  bool wait_for(const std::string& path, size_t count, std::chrono::milliseconds timeout);

  httplib::Server& raw() { return server_; }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
};

}  // namespace zb::test

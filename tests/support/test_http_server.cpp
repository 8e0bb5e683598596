/*
 * Receives requests of five methods on any path through one dispatcher, which records each one
 * under a mutex, wakes waiters and then runs the handler registered for that exact method and
 * path, or answers 404. The constructor binds a port the kernel picks, starts the listening thread
 * and returns only once the server runs, so origin() works at once. The destructor stops and joins
 * that thread. Handlers can be added or replaced while requests arrive, because dispatch copies
 * the handler under the same lock.
 */
#include "test_http_server.h"

#include <algorithm>
#include <cctype>

namespace zb::test {
TestHttpServer::TestHttpServer() {
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // This pattern matches every path, so requests with no registered handler still reach dispatch
  // and get recorded.
  const char* any = R"(.*)";
  server_.Get(any, route);
  server_.Post(any, route);
  server_.Put(any, route);
  server_.Delete(any, route);
  server_.Options(any, route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

void TestHttpServer::reply(const std::string& method, const std::string& path, int status,
                           std::string body, std::string content_type) {
  on(method, path, [status, body, content_type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  });
}

void TestHttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these to what it received; they were not on the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT")
        continue;
      r.headers.emplace(name, value);
    }
    r.body = req.body;
    requests_.push_back(std::move(r));
    // Lookup is by exact method and path, and the query is not part of req.path: a GET of /a?x=1
    // finds the handler for GET /a.
    auto it = handlers_.find({req.method, req.path});
    if (it != handlers_.end()) handler = it->second;
  }
  // Notified after the lock is released, so a waiter in wait_for can recheck at once.
  arrived_.notify_all();
  if (handler) {
    // Runs outside the lock, so a slow handler does not hold up recording or registering on other
    // threads.
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestHttpServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

bool TestHttpServer::wait_for(const std::string& path, size_t count,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate recounts every recorded request, including those that came before the call:
  // wait_for("/x", 2) returns true at once if two have already arrived.
  return arrived_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const auto& r) { return r.path == path; })) >= count;
  });
}

}  // namespace zb::test

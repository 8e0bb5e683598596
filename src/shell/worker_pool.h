#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zb {

// A pool of threads for work that blocks (the credential store, HTTP). A job
// gets a numeric id; a job the pool drops before it ran (shutdown) is told so.
class WorkerPool {
 public:
  using Job = std::function<void()>;
  using Cancelled = std::function<void(uint64_t job_id)>;

  explicit WorkerPool(size_t max_threads = 8);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  uint64_t spawn_blocking(Job job, Cancelled cancelled = {});
  // Stops taking jobs; queued ones are cancelled.
  void shut_down();

  static std::string cancelled_text(uint64_t job_id);

 private:
  struct Queued {
    uint64_t id;
    Job job;
    Cancelled cancelled;
  };
  void worker();

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace zb

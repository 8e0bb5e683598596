#include "shell/worker_pool.h"

#include "base/threads.h"

namespace zb {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads) {}

WorkerPool::~WorkerPool() { shut_down(); }

std::string WorkerPool::cancelled_text(uint64_t job_id) {
  return "task " + std::to_string(job_id) + " was cancelled";
}

uint64_t WorkerPool::spawn_blocking(Job job, Cancelled cancelled) {
  std::unique_lock lock(mutex_);
  const uint64_t id = next_id_++;
  if (stopping_) {
    lock.unlock();
    if (cancelled) cancelled(id);
    return id;
  }
  queue_.push_back({id, std::move(job), std::move(cancelled)});
  // A woken worker counts as idle until it takes a job, so count the jobs it
  // has not taken yet: each job beyond the idle workers needs a thread.
  if (queue_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    spawn_detached([this] { worker(); });
  }
  wake_.notify_one();
  return id;
}

void WorkerPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    next.job();
    // What the job holds (a page's reply) is let go of outside the lock.
    next = Queued{};
    lock.lock();
  }
  --threads_;
  wake_.notify_all();
}

void WorkerPool::shut_down() {
  std::deque<Queued> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    wake_.wait(lock, [this] { return threads_ == 0; });
  }
  for (auto& q : dropped)
    if (q.cancelled) q.cancelled(q.id);
}

}  // namespace zb

// WorkerPool: queue, worker loop, idle wait.
#include "mcp/worker_pool.h"

#include <system_error>
#include <utility>

namespace brisel::mcp {

std::expected<std::thread, std::string> start_std_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::start(std::size_t threads,
                                                                          const ThreadStarter& start_thread) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread = start_thread([raw = pool.get()] { raw->work(); });
    if (!thread) return std::unexpected(std::move(thread.error()));  // the destructor joins the others
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

std::unique_ptr<WorkerPool> WorkerPool::sharing(std::shared_ptr<WorkerPool> shared) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->shared_ = std::move(shared);
  return pool;
}

WorkerPool::~WorkerPool() {
  if (shared_) {
    // Its tasks on the shared threads refer to it.
    wait_idle();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  if (shared_) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    shared_->submit([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what it holds goes before the pool may
      finished_one();
    });
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

bool WorkerPool::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

void WorkerPool::finished_one() {
  // Notified under the lock: the moment it is released, a waiting destructor may free the pool.
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();  // tasks catch their own exceptions
    task = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

std::expected<std::unique_ptr<WorkerPool>, std::string> build_runtime(const ThreadStarter& start_thread) {
  auto pool = WorkerPool::start(BLOCKING_THREADS, start_thread);
  if (!pool) return std::unexpected("Failed building the Runtime: " + pool.error());
  return pool;
}

}  // namespace brisel::mcp

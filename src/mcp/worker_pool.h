// A small fixed pool of blocking threads for tool work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisel::mcp {

/// Starts a thread running `body`, or says why it could not.
using ThreadStarter = std::function<std::expected<std::thread, std::string>(std::function<void()> body)>;
/// std::thread, its failure as a value.
std::expected<std::thread, std::string> start_std_thread(std::function<void()> body);

class WorkerPool {
 public:
  /// A pool with all its threads running, or why one could not be started (the threads
  /// already started are stopped again).
  static std::expected<std::unique_ptr<WorkerPool>, std::string> start(
      std::size_t threads, const ThreadStarter& start_thread = start_std_thread);
  /// A pool without threads of its own: its tasks run on `shared`'s threads, and wait_idle,
  /// idle and the destructor concern its own tasks only. Many of them cost no more threads
  /// than one.
  static std::unique_ptr<WorkerPool> sharing(std::shared_ptr<WorkerPool> shared);
  ~WorkerPool();  // runs what is queued, then joins (a sharing pool: waits for its own tasks)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  /// Blocks until every submitted task has finished.
  void wait_idle();
  /// True when no submitted task is queued or running.
  bool idle();

 private:
  WorkerPool() = default;
  void work();
  /// A task of a sharing pool has finished.
  void finished_one();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::shared_ptr<WorkerPool> shared_;  ///< set for a sharing pool, which counts in running_
};

/// Threads of the blocking pool that tool calls run on.
inline constexpr std::size_t BLOCKING_THREADS = 4;

/// The first step of start-up: the blocking pool. On failure, the report for standard
/// error, which begins "Failed building the Runtime".
std::expected<std::unique_ptr<WorkerPool>, std::string> build_runtime(
    const ThreadStarter& start_thread = start_std_thread);

}  // namespace brisel::mcp

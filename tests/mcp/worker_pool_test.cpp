// The blocking pool as the first step of start-up: a thread that cannot be started is
// reported, not a crash, and the threads already started are stopped again. Pools sharing
// its threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "mcp/worker_pool.h"

namespace brisel::mcp {
namespace {

TEST(BuildRuntime, AThreadThatCannotStartIsReported) {
  for (int fails_at : {0, 2}) {
    SCOPED_TRACE(fails_at);
    int started = 0;
    std::atomic<int> finished{0};
    auto runtime = build_runtime([&](std::function<void()> body) -> std::expected<std::thread, std::string> {
      if (started == fails_at) return std::unexpected(std::string("Resource temporarily unavailable"));
      ++started;
      return std::thread([body = std::move(body), &finished] {
        body();
        ++finished;
      });
    });
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error(), "Failed building the Runtime: Resource temporarily unavailable");
    EXPECT_EQ(finished, started) << "every thread started before the failure has ended";
  }
}

// Tool calls block: the runtime runs as many of them at once as it has threads, so one slow
// call does not hold the others, and waiting for it to be idle waits for the running ones.
TEST(BuildRuntime, RunsItsThreadsWorthOfBlockingTasksAtOnce) {
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t inside = 0;
  std::size_t finished = 0;
  bool released = false;
  for (std::size_t i = 0; i < BLOCKING_THREADS; ++i) {
    (*runtime)->submit([&] {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      ++finished;
    });
  }
  bool all_inside = false;
  {
    std::unique_lock lock(mutex);
    // The bound only catches a pool with fewer threads, whose tasks would wait for ever.
    all_inside = changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside == BLOCKING_THREADS; });
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(all_inside) << inside << " tasks ran at once";
  (*runtime)->wait_idle();
  std::lock_guard lock(mutex);
  EXPECT_EQ(finished, BLOCKING_THREADS);
}

// Pools that share one pool's threads: each waits for its own tasks only, and a task that
// holds one of them up does not make the others look busy.
TEST(SharingPool, WaitsForItsOwnTasksOnly) {
  auto threads = WorkerPool::start(2);
  ASSERT_TRUE(threads.has_value()) << threads.error();
  std::shared_ptr<WorkerPool> shared = std::move(*threads);
  auto held = WorkerPool::sharing(shared);
  auto other = WorkerPool::sharing(shared);
  EXPECT_TRUE(held->idle());

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool release = false;
  held->submit([&] {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(held->idle()) << "its task runs";
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) other->submit([&] { ++ran; });
  other->wait_idle();  // would never return if it waited for the held task too
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(other->idle());
  EXPECT_FALSE(held->idle());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  held.reset();  // waits for its task, which then no longer refers to it
  other.reset();
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace brisel::mcp

// The blocking pool as the first step of start-up: a thread that cannot be started is
// reported, not a crash, and the threads already started are stopped again.
#include <atomic>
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

TEST(BuildRuntime, RunsWhatIsSubmitted) {
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) (*runtime)->submit([&] { ++ran; });
  (*runtime)->wait_idle();
  EXPECT_EQ(ran, 20);
}

}  // namespace
}  // namespace brisel::mcp

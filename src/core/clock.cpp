// The clock both programs run on: the operating system's monotonic clock.
#include "core/clock.h"

#include <thread>

namespace brisel {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  void yield() override { std::this_thread::yield(); }
};

}  // namespace

// The instance is created on the first call, and the language makes that initialization happen
// once even when several threads arrive together.
std::shared_ptr<Clock> default_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                    std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(duration);
  Clock::rep sum = 0;
  // Signed overflow is undefined, so the sum is made with a checked addition. On a clock counting
  // 64-bit nanoseconds, `nanoseconds::max()` added to any start above zero does not fit and gives
  // an empty result.
  if (__builtin_add_overflow(start.time_since_epoch().count(), step.count(), &sum)) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(sum));
}

}  // namespace brisel

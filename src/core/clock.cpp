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

std::shared_ptr<Clock> default_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace brisel

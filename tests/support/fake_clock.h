// A clock for tests of the core's waits: time moves only when a wait sleeps, and every pause
// is recorded in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <vector>

#include "core/clock.h"

namespace brisel::testing {

/// One pause of a wait: a processor yield, or a sleep of `slept`.
struct Pause {
  bool yield = false;
  std::chrono::nanoseconds slept{0};
  bool operator==(const Pause&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Pause& pause) {
    return pause.yield ? out << "yield" : out << "sleep " << pause.slept.count() << "ns";
  }
};
inline Pause yield_pause() { return Pause{true, {}}; }
inline Pause sleep_pause(std::chrono::nanoseconds slept) { return Pause{false, slept}; }

class FakeClock final : public Clock {
 public:
  time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    pauses.push_back(sleep_pause(duration));
    now_ += duration;
  }
  void yield() override { pauses.push_back(yield_pause()); }

  /// Moves the time on without recording a pause, as a call that blocks for a while does.
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }
  /// The sleeps alone, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::vector<std::chrono::nanoseconds> out;
    for (const Pause& pause : pauses)
      if (!pause.yield) out.push_back(pause.slept);
    return out;
  }
  /// The time passed since the clock was made.
  std::chrono::nanoseconds elapsed() const { return now_ - START; }

  std::vector<Pause> pauses;

 private:
  // Any fixed instant will do; far from zero, so that times before it can be formed.
  static constexpr time_point START = time_point(std::chrono::hours(24));
  time_point now_ = START;
};

}  // namespace brisel::testing

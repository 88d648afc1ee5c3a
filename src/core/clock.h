// The monotonic clock, sleep and processor yield that every wait of the core goes through.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace brisel {

/// Where the session's polls and the adapter's waits read the time and pause. One instance
/// serves a session and the adapter over it, so a test that hands in a fake follows every
/// pause of both without spending the time.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  /// Gives the processor to other threads without sleeping.
  virtual void yield() = 0;
};

/// std::chrono::steady_clock with std::this_thread's sleep and yield. It holds no state, so
/// every session may share the one instance.
std::shared_ptr<Clock> default_clock();

/// `start + duration`, or empty when that instant cannot be represented by the clock.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                    std::chrono::nanoseconds duration);

}  // namespace brisel

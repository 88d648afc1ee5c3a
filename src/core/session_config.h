// The timing and buffer settings of a session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brisel {

/// Timing and buffer settings of a session. Both programs use these values; only
/// `command_timeout` comes from the command line.
struct SessionConfig {
  std::chrono::nanoseconds initial_backoff = std::chrono::microseconds(250);
  std::chrono::nanoseconds max_backoff = std::chrono::milliseconds(10);
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds open_wait = std::chrono::seconds(5);
  std::size_t reply_buffer_initial = 4096;
  std::size_t reply_buffer_max = 64u * 1024 * 1024;
  std::uint32_t spin_polls = 64;
  std::uint32_t write_attempts = 4;

  /// The programs' configuration with `command_timeout` of `seconds` whole seconds
  /// (saturating at the largest representable duration).
  static SessionConfig with_timeout_seconds(std::uint64_t seconds);
};

}  // namespace brisel

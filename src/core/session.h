// One open connection to the application and the one way a command is run on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/command_channel.h"
#include "core/error.h"
#include "core/loader.h"
#include "core/session_config.h"

namespace brisel {

/// Open connection through a bound client library. Not copyable; dropping it calls
/// viCloseRM once. Used by one thread at a time.
class Session final : public CommandChannel {
 public:
  /// Connects; the wait for a library that is not ready yet is measured from this call.
  /// Every wait of the session, and of the adapter over it, reads and pauses on `clock`.
  [[nodiscard]] static std::expected<Session, CoreError> open(const ClientLibrary& library, std::int32_t app_type_value,
                                                              const SessionConfig& config,
                                                              std::shared_ptr<Clock> clock = default_clock());

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() override;

  /// Sends one command and waits for it: the reply text as received (absent when the
  /// application finished without one), or the error.
  [[nodiscard]] std::expected<std::optional<std::string>, CoreError> command(std::string_view text) override;

  /// Whether the client library still holds the connection, asked of the library alone:
  /// nothing is sent, and no reply waiting to be read is taken.
  bool still_connected();

  /// Asked before each command and between polls of every wait; true gives up the wait as a
  /// timeout does (the command is abandoned and the connection reopened, so the session stays
  /// usable) and begins no further command. Empty: never.
  void set_cancel_check(std::function<bool()> check) { cancel_check_ = std::move(check); }
  bool cancel_requested() const override { return cancel_check_ && cancel_check_(); }

  std::int32_t app_type_value() const { return app_type_value_; }
  const SessionConfig& config() const override { return config_; }
  Clock& clock() const override { return *clock_; }

 private:
  Session(const ClientLibrary& library, std::int32_t app_type_value, const SessionConfig& config,
          std::shared_ptr<Clock> clock);
  [[nodiscard]] std::expected<std::optional<std::string>, CoreError> read_reply();
  /// The wait a timeout reports: the time limit, or longer when viWrite itself held the
  /// command past it.
  std::chrono::nanoseconds timeout_covering(std::chrono::nanoseconds held_in_write) const;

  ClientLibrary library_;
  std::int32_t app_type_value_;
  SessionConfig config_;
  std::shared_ptr<Clock> clock_;
  bool open_ = true;  // false once moved from
  std::function<bool()> cancel_check_;
};

/// Wraps a path or other free text in double quotes for a command.
[[nodiscard]] std::expected<std::string, CoreError> quote_parameter(std::string_view text);

}  // namespace brisel

// What the operations need of a connection: one command at a time, the session's settings and
// clock, and whether to give up. Session is the real one; tests may stand in their own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/session_config.h"

namespace brisel {

class CommandChannel {
 public:
  virtual ~CommandChannel() = default;

  /// Sends one command and waits for it: the reply text as received (absent when the
  /// application finished without one), or the error.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, CoreError> command(std::string_view text) = 0;
  /// True gives up every wait, as a timeout does.
  virtual bool cancel_requested() const = 0;
  virtual const SessionConfig& config() const = 0;
  /// Every wait over the channel reads and pauses on this clock.
  virtual Clock& clock() const = 0;

 protected:
  CommandChannel() = default;
  CommandChannel(const CommandChannel&) = default;
  CommandChannel& operator=(const CommandChannel&) = default;
};

}  // namespace brisel

// The command channel: opening a session and running one command with retries, polling and timeout.
#include "core/session.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "brisel/brisel.h"
#include "core/app_types.h"
#include "core/clock.h"
#include "core/platform.h"
#include "core/status.h"
#include "core/text.h"

namespace brisel {
namespace {

using std::chrono::nanoseconds;

// Growth factor of the send backoff; polls double theirs.
constexpr std::int64_t SEND_BACKOFF_FACTOR = 4;
constexpr std::int64_t POLL_BACKOFF_FACTOR = 2;

nanoseconds grow(nanoseconds current, std::int64_t factor, nanoseconds cap) {
  if (current >= cap || current.count() > cap.count() / factor) return cap;
  return current * factor;
}

bool reached(Clock& clock, const std::optional<Clock::time_point>& deadline) {
  // No representable deadline means the wait is unbounded.
  return deadline && clock.now() >= *deadline;
}

StatusCode last_status(const ClientLibrary& library) { return StatusCode::from_code(library.viErrCode()); }

// Why viSelectAppType failed. The library stores a reason with every failure it makes itself,
// so NoError means the call found no client yet and the worker published one before the
// status was read: the library was not ready, as with DllNotReady.
StatusCode select_failure(const ClientLibrary& library) {
  const StatusCode status = last_status(library);
  return status.kind() == StatusKind::NoError ? StatusCode::named(StatusKind::DllNotReady) : status;
}

}  // namespace

SessionConfig SessionConfig::with_timeout_seconds(std::uint64_t seconds) {
  SessionConfig config;
  constexpr auto MAX_SECONDS =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max()).count());
  config.command_timeout =
      seconds > MAX_SECONDS
          ? nanoseconds::max()
          : std::chrono::duration_cast<nanoseconds>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  return config;
}

Session::Session(const ClientLibrary& library, std::int32_t app_type_value, const SessionConfig& config,
                 std::shared_ptr<Clock> clock)
    : library_(library), app_type_value_(app_type_value), config_(config), clock_(std::move(clock)) {}

std::expected<Session, CoreError> Session::open(const ClientLibrary& library, std::int32_t app_type_value,
                                                const SessionConfig& config, std::shared_ptr<Clock> clock) {
  const auto open_deadline = deadline_after(clock->now(), config.open_wait);
  // The library answers DllNotReady until its worker thread is up; wait that out.
  while (library.viSelectAppType(app_type_value) == 0) {
    const StatusCode status = select_failure(library);
    if (status.kind() != StatusKind::DllNotReady) return std::unexpected(command_error(status));
    if (reached(*clock, open_deadline)) return std::unexpected(err::Busy{status});
    clock->sleep_for(config.max_backoff);
  }
  if (library.viOpenRM() == 0) {
    return std::unexpected(open_error(last_status(library), app_type_value));
  }
  return Session(library, app_type_value, config, std::move(clock));
}

Session::Session(Session&& other) noexcept
    : library_(other.library_),
      app_type_value_(other.app_type_value_),
      config_(other.config_),
      clock_(other.clock_),
      open_(std::exchange(other.open_, false)),
      cancel_check_(std::move(other.cancel_check_)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // The session assigned over is dropped, so it closes its connection first.
    if (open_) library_.viCloseRM();
    library_ = other.library_;
    app_type_value_ = other.app_type_value_;
    config_ = other.config_;
    clock_ = other.clock_;
    open_ = std::exchange(other.open_, false);
    cancel_check_ = std::move(other.cancel_check_);
  }
  return *this;
}

Session::~Session() {
  if (open_) library_.viCloseRM();
}

std::expected<std::optional<std::string>, CoreError> Session::command(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(err::InteriorNul{});
  // Once the caller has given up, no further command is begun.
  if (cancel_requested()) return std::unexpected(err::Timeout{nanoseconds(0)});
  const std::string command_text(text);

  // The raw-data type waits for its answer inside viWrite, so its command time is counted
  // from before the send: the time limit then covers that wait too.
  const bool answer_awaited_in_write = answers_inside_write(app_type_value_);
  const auto send_started = clock_->now();

  // Send, retrying only while the library could not hand the frame over.
  const std::uint32_t attempts = std::max<std::uint32_t>(config_.write_attempts, 1);
  nanoseconds send_backoff = config_.initial_backoff;
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (library_.viWrite(command_text.c_str()) != 0) break;
    const StatusCode status = last_status(library_);
    if (attempt >= attempts || status.kind() != StatusKind::FailedToCommunicate) {
      return std::unexpected(command_error(status));
    }
    clock_->sleep_for(send_backoff);
    send_backoff = grow(send_backoff, SEND_BACKOFF_FACTOR, config_.max_backoff);
  }

  // One deadline for the whole wait, on the session's monotonic clock.
  const auto sent = clock_->now();
  const auto wait_started = answer_awaited_in_write ? send_started : sent;
  const auto deadline = deadline_after(wait_started, config_.command_timeout);
  std::uint32_t polls = 0;
  nanoseconds poll_sleep = config_.initial_backoff;
  for (;;) {
    const std::int32_t result = library_.viGetCommandResult();
    switch (result) {
      case BriselCommandPending:
        break;
      case BriselCommandNone:
        return std::optional<std::string>();
      case BriselCommandReply:
        return read_reply();
      case BriselCommandNotSent:
        return std::unexpected(command_error(last_status(library_)));
      default:
        return std::unexpected(err::Command{StatusCode::other(result)});
    }
    const bool timed_out = reached(*clock_, deadline);
    if (timed_out || cancel_requested()) {
      // Reconnecting makes the library forget the abandoned command, so the next one is accepted.
      library_.viCloseRM();
      library_.viOpenRM();
      // A cancelled wait reports the time it actually waited.
      return std::unexpected(err::Timeout{timed_out
                                              ? timeout_covering(sent - wait_started)
                                              : std::chrono::duration_cast<nanoseconds>(clock_->now() - wait_started)});
    }
    // A quick command is caught by yielding alone; only then do sleeps start, and they grow.
    if (polls < config_.spin_polls) {
      clock_->yield();
    } else {
      clock_->sleep_for(poll_sleep);
      poll_sleep = grow(poll_sleep, POLL_BACKOFF_FACTOR, config_.max_backoff);
    }
    if (polls != std::numeric_limits<std::uint32_t>::max()) ++polls;
  }
}

bool Session::still_connected() {
  // viRead checks the connection before anything else, and with no room for even the
  // terminating NUL it hands out no reply: a queued one stays, too small a buffer reported.
  char unused = 0;
  if (library_.viRead(&unused, 0) != 0) return true;
  return last_status(library_).kind() != StatusKind::ConnectionNotValid;
}

std::chrono::nanoseconds Session::timeout_covering(std::chrono::nanoseconds held_in_write) const {
  // A library that held the command inside viWrite for longer than the time limit (after
  // which only one poll follows) is reported as it was, in whole milliseconds rounded up, so
  // the message never claims a shorter wait than the one that happened.
  if (held_in_write <= config_.command_timeout) return config_.command_timeout;
  return std::chrono::ceil<std::chrono::milliseconds>(held_in_write);
}

std::expected<std::optional<std::string>, CoreError> Session::read_reply() {
  // viRead takes a 32-bit capacity; keep every buffer within it.
  constexpr std::size_t LARGEST_CAPACITY = std::numeric_limits<std::int32_t>::max();
  const std::size_t largest = std::clamp<std::size_t>(config_.reply_buffer_max, 1, LARGEST_CAPACITY);
  std::size_t size = std::clamp<std::size_t>(config_.reply_buffer_initial, 1, largest);
  std::string buffer;
  for (;;) {
    buffer.resize(size);
    const std::int32_t n = library_.viRead(buffer.data(), static_cast<std::int32_t>(size));
    if (n > 0) {
      buffer.resize(std::min(static_cast<std::size_t>(n), size));
      if (auto error = text::validate_utf8(buffer)) {
        return std::unexpected(err::NotUtf8{std::move(buffer), *error});
      }
      return std::optional<std::string>(std::move(buffer));
    }
    const StatusCode status = last_status(library_);
    switch (status.kind()) {
      case StatusKind::DataBufferTooSmall:
        // The library keeps the reply until a buffer is large enough.
        if (size >= largest) return std::unexpected(err::Command{status});
        size = size > largest / 2 ? largest : size * 2;
        break;
      case StatusKind::NoError:
        return std::optional<std::string>(std::string());
      default:
        return std::unexpected(command_error(status));
    }
  }
}

std::expected<std::string, CoreError> quote_parameter(std::string_view text) {
  if (text.empty()) return std::unexpected(err::UnquotableParameter{"parameter is empty"});
  if (text.find('"') != std::string_view::npos) {
    return std::unexpected(
        err::UnquotableParameter{"parameter contains a double quote, which the command parser cannot escape"});
  }
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

}  // namespace brisel

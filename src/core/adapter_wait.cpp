// Waiting for the application to go idle after a capture, then reading where it stands.
#include <algorithm>

#include "core/adapter.h"
#include "core/commands.h"

namespace brisel {
namespace {
constexpr std::chrono::nanoseconds FIRST_INTERVAL = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds LONGEST_INTERVAL = std::chrono::seconds(1);
}  // namespace

std::expected<WaitOutcome, CoreError> Adapter::wait_for_capture(std::chrono::nanoseconds longest,
                                                                const WaitPollFn& on_poll, const WaitPauseFn& pause) {
  Clock& clock = session_.clock();
  const auto start = clock.now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(clock.now() - start, Clock::time_point::duration::zero()));
  };

  WaitOutcome outcome;
  // The first question comes before any sleep or clock check, so a zero wait still asks once.
  auto reply = query(command::READY);
  if (!reply) return std::unexpected(std::move(reply.error()));
  outcome.polls = 1;
  std::chrono::nanoseconds interval = FIRST_INTERVAL;
  while (true) {
    if (is_one(*reply)) {
      outcome.settled = true;
      break;
    }
    const auto waited = elapsed();
    if (waited >= longest) break;
    if (on_poll) on_poll(WaitPoll{outcome.polls, waited});
    bool go_on = true;
    if (pause)
      go_on = pause(interval);
    else
      clock.sleep_for(interval);
    // Cancelled: return at once, unsettled and without the status queries.
    if (!go_on || session_.cancel_requested()) {
      outcome.waited = elapsed();
      return outcome;
    }
    interval = std::min(interval * 2, LONGEST_INTERVAL);
    reply = query(command::READY);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (outcome.polls != UINT32_MAX) ++outcome.polls;
  }

  auto status = read_capture_status(false);
  if (!status) return std::unexpected(std::move(status.error()));
  outcome.status = std::move(*status);
  outcome.status.ready = outcome.settled;
  outcome.waited = elapsed();
  return outcome;
}

}  // namespace brisel

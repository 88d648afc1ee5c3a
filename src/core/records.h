// The records the instrument operations take and give, the report names and the page limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct CaptureStatus {
  std::string state;  ///< the application's own phase name, exactly as received
  bool ready = false;
  bool triggered = false;
  std::optional<double> progress_percent;
};

struct WaitOutcome {
  bool settled = false;
  CaptureStatus status;
  std::chrono::nanoseconds waited{0};
  std::uint32_t polls = 0;
};

/// Where a capture wait stands after a poll that found the application still busy.
struct WaitPoll {
  std::uint32_t polls = 0;  ///< questions asked so far, this one included
  std::chrono::nanoseconds waited{0};
};
/// Told of each such poll before the wait sleeps; it may send commands on the adapter's session.
using WaitPollFn = std::function<void(const WaitPoll&)>;
/// Pauses a capture wait between two polls for the given time; false ends the wait there, as a
/// cancel does. Lets a caller end the wait at once without cutting a command short.
using WaitPauseFn = std::function<bool(std::chrono::nanoseconds)>;

enum class ReportSource { Exerciser, La };
/// "exerciser" or "la": how users and the MCP server name a report.
std::string_view report_source_name(ReportSource source);
std::optional<ReportSource> parse_report_source(std::string_view text);
/// "Exerciser" or "Logic Analyzer decode": the name inside error messages.
std::string_view report_display_name(ReportSource source);

inline constexpr std::uint64_t MAX_PAGE_ROWS = 500;
inline constexpr std::uint64_t MAX_SCAN_ROWS = 200000;

/// The rows a page holds at most for a query's `limit`: the cap, when the limit is zero or above it.
constexpr std::uint64_t page_size(std::uint64_t limit) {
  return limit == 0 || limit > MAX_PAGE_ROWS ? MAX_PAGE_ROWS : limit;
}

struct RowFilter {
  std::optional<std::string> column;
  std::string contains;
};

struct TransactionQuery {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<RowFilter> filters;
  bool transactions_only = false;
  std::optional<ReportSource> source;
};

struct TransactionPage {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::uint64_t offset = 0;
  std::uint64_t total_rows = 0;
  std::uint64_t unreadable_rows = 0;
  std::uint64_t total_matched = 0;
  bool filtered = false;
  std::uint64_t marker_rows = 0;
  ReportSource source = ReportSource::La;
};

struct ExportRequest {
  std::string path;
  std::optional<ReportSource> source;
  bool include_timestamp = true;
  bool timestamp_in_seconds = false;
  bool include_header = true;
};

struct ExportOutcome {
  std::string path;
  ReportSource source = ReportSource::La;
  std::uint64_t rows = 0;
};

}  // namespace brisel

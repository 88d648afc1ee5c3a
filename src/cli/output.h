// The text brisel prints for each result: records for standard output, "# " remarks for
// standard error. Pure functions, so the formats are tested without an application.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/adapter.h"

namespace brisel::cli {

/// What one subcommand prints once its operation has succeeded.
struct Output {
  std::string out;  ///< standard output
  std::string err;  ///< standard error: remarks only
};

/// "exerciser" or "logic analyzer", as the remarks name a report.
std::string_view report_name(ReportSource source);

/// The shortest decimal that reads back as the same double, never in exponent form:
/// 37 gives "37", 37.5 gives "37.5".
std::string shortest_decimal(double value);
/// Seconds rounded to one decimal place: "3.1".
std::string seconds_one_decimal(std::chrono::nanoseconds duration);

Output identity_output(const std::string& identity);
Output transactions_output(const TransactionPage& page);
Output export_output(const ExportOutcome& outcome);
Output capture_status_output(const CaptureStatus& status);
Output wait_output(const WaitOutcome& outcome, std::uint64_t longest_seconds);
Output raw_output(const std::optional<std::string>& reply);

}  // namespace brisel::cli

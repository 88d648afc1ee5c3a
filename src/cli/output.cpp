// The text brisel prints for each result: records for standard output, "# " remarks for
// standard error.
#include "cli/output.h"

#include <array>
#include <charconv>

namespace brisel::cli {
namespace {

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

void append_record(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i != 0) out += '\t';
    out += cells[i];
  }
  out += '\n';
}

std::string page_summary(const TransactionPage& page) {
  const auto shown = static_cast<std::uint64_t>(page.rows.size());
  const auto first = std::to_string(page.offset);
  const auto last = std::to_string(page.offset + shown - 1);
  if (!page.filtered) {
    if (shown == 0) {
      return "no rows at offset " + first + " of " + std::to_string(page.total_rows);
    }
    return "rows " + first + "-" + last + " of " + std::to_string(page.total_rows);
  }
  if (shown == 0) return "no rows matched of " + std::to_string(page.total_rows) + " scanned";
  return "rows " + first + "-" + last + " of " + std::to_string(page.total_matched) + " matched (" +
         std::to_string(page.total_rows) + " scanned)";
}

}  // namespace

std::string_view report_name(ReportSource source) {
  return source == ReportSource::Exerciser ? "exerciser" : "logic analyzer";
}

std::string shortest_decimal(double value) {
  // Fixed notation with no precision is the shortest form that round-trips, without an
  // exponent even for very large or small values.
  std::array<char, 512> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (result.ec != std::errc{}) return "nan";
  return std::string(buffer.data(), result.ptr);
}

std::string seconds_one_decimal(std::chrono::nanoseconds duration) {
  // to_chars, unlike printf, writes a point whatever the process's C locale says.
  const double seconds = std::chrono::duration<double>(duration).count();
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed, 1);
  if (result.ec != std::errc{}) return "0.0";
  return std::string(buffer.data(), result.ptr);
}

Output identity_output(const std::string& identity) { return Output{identity + "\n", {}}; }

Output transactions_output(const TransactionPage& page) {
  Output output;
  append_record(output.out, page.headers);
  for (const auto& row : page.rows) append_record(output.out, row);
  output.err = "# " + page_summary(page) + " from the " + std::string(report_name(page.source)) + " report";
  if (page.marker_rows != 0) output.err += ", " + std::to_string(page.marker_rows) + " annotation rows";
  output.err += '\n';
  // Without this a page short of unparsable lines reads like a report that holds fewer rows.
  if (page.unreadable_rows == 1) output.err += "# 1 line of the export could not be read and is left out\n";
  if (page.unreadable_rows > 1)
    output.err +=
        "# " + std::to_string(page.unreadable_rows) + " lines of the export could not be read and are left out\n";
  return output;
}

Output export_output(const ExportOutcome& outcome) {
  return Output{{},
                "# wrote " + std::to_string(outcome.rows) + " rows of the " + std::string(report_name(outcome.source)) +
                    " report to " + outcome.path + "\n"};
}

Output capture_status_output(const CaptureStatus& status) {
  Output output;
  output.out = "state\t" + status.state + "\n";
  output.out += "ready\t" + std::string(yes_no(status.ready)) + "\n";
  output.out += "triggered\t" + std::string(yes_no(status.triggered)) + "\n";
  output.out += "progress\t";
  output.out += status.progress_percent ? shortest_decimal(*status.progress_percent) + "%" : "-";
  output.out += '\n';
  return output;
}

Output wait_output(const WaitOutcome& outcome, std::uint64_t longest_seconds) {
  Output output;
  output.out = "settled\t" + std::string(yes_no(outcome.settled)) + "\n";
  output.out += "state\t" + outcome.status.state + "\n";
  output.out += "triggered\t" + std::string(yes_no(outcome.status.triggered)) + "\n";
  output.out += "waited\t" + seconds_one_decimal(outcome.waited) + "s\n";
  output.out += "polls\t" + std::to_string(outcome.polls) + "\n";
  if (!outcome.settled) output.err = "# still busy after " + std::to_string(longest_seconds) + "s\n";
  return output;
}

Output raw_output(const std::optional<std::string>& reply) {
  if (!reply) return {};
  return Output{*reply + "\n", {}};
}

}  // namespace brisel::cli

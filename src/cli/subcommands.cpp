// The table of brisel's subcommands: name, description, arguments and what each one runs.
#include "cli/subcommands.h"

#include <CLI/CLI.hpp>

#include <array>
#include <chrono>
#include <limits>

#include "cli/argument_rules.h"
#include "cli/help_format.h"

namespace brisel::cli {
namespace {

using Result = std::expected<Output, SubcommandError>;

// The output of a successful operation, or its error unchanged (GCC 12 has no
// std::expected::transform).
template <class T, class Format>
Result format_with(std::expected<T, CoreError>&& result, Format format) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return format();
  } else {
    return format(*result);
  }
}

Output nothing() { return {}; }

constexpr std::string_view SOURCE_VALUES =
    "\n  exerciser  `*PX:REPORT:*`"
    "\n  la         `*LA:DECODEREPORT:*`";

void add_source(CLI::App& app, Arguments& arguments, std::string_view help) {
  app.add_option_function<std::string>(
         "--source", [&arguments](const std::string& value) { arguments.source = parse_report_source(value); },
         std::string(help) + std::string(SOURCE_VALUES))
      ->option_text("<SOURCE>")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(one_of({"exerciser", "la"}));
}

void add_path(CLI::App& app, Arguments& arguments, std::string_view help) {
  app.add_option("PATH", arguments.path, std::string(help))->required();
}

// Saturates: u64 seconds do not all fit in the clock's nanoseconds.
std::chrono::nanoseconds whole_seconds(std::uint64_t seconds) {
  constexpr auto max_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (seconds >= max_seconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

void no_arguments(CLI::App&, Arguments&) {}

Result run_idn(Adapter& adapter, const Arguments&) { return format_with(adapter.identity(), identity_output); }

// Relative paths are made absolute before they are sent (see settle_paths).
constexpr std::string_view RELATIVE_PATHS = ". A relative path is taken from the current directory";

void setup_open(CLI::App& app, Arguments& arguments) {
  add_path(app, arguments, "Capture file to open" + std::string(RELATIVE_PATHS));
}
Result run_open(Adapter& adapter, const Arguments& arguments) {
  return format_with(adapter.open_capture(arguments.path), nothing);
}

void setup_export_image(CLI::App& app, Arguments& arguments) {
  add_path(app, arguments,
           "File to write; the extension chooses the format, e.g. shot.png" + std::string(RELATIVE_PATHS));
}
Result run_export_image(Adapter& adapter, const Arguments& arguments) {
  return format_with(adapter.export_waveform_image(arguments.path), nothing);
}

void setup_close(CLI::App& app, Arguments& arguments) {
  app.add_flag("--all", arguments.all, "Close every page instead of only the one in front");
}
Result run_close(Adapter& adapter, const Arguments& arguments) {
  return format_with(adapter.close_capture(arguments.all), nothing);
}

void setup_transactions(CLI::App& app, Arguments& arguments) {
  add_whole_number(app, "--offset", "<OFFSET>", "First row to print, counting from zero", "0",
                   [&arguments](std::uint64_t value) { arguments.offset = value; });
  add_whole_number(app, "--limit", "<LIMIT>", "Rows to print. Capped by the adapter; 0 means the maximum", "0",
                   [&arguments](std::uint64_t value) { arguments.limit = value; });
  app.add_option("--filter", arguments.filters,
                 "Keep rows where a column contains text, as Column=text. Repeat to require several at once; "
                 "omit Column= to search every field")
      ->option_text("<COLUMN=TEXT>")
      ->allow_extra_args(false);
  app.add_flag("--transactions-only", arguments.transactions_only, "Drop annotation rows such as `** Capture Stopped`");
  add_source(app, arguments, "Which report to read. Omitted, the open page is detected");
}
Result run_transactions(Adapter& adapter, const Arguments& arguments) {
  return format_with(adapter.query_transactions(transaction_query(arguments)), transactions_output);
}

void setup_export_report(CLI::App& app, Arguments& arguments) {
  add_path(app, arguments, "File to write; .csv gives CSV, anything else text" + std::string(RELATIVE_PATHS));
  add_source(app, arguments, "Which report to write. Omitted, the open page is detected");
  app.add_flag("--no-timestamp", arguments.no_timestamp, "Drop the timestamp column");
  app.add_flag("--seconds", arguments.seconds,
               "Write timestamps in seconds. Ignored when the report shows absolute capture dates rather "
               "than time from the trigger");
  app.add_flag("--no-header", arguments.no_header, "Drop the header row");
  app.add_flag("--wait", arguments.wait,
               "Return only once the file holds the whole report: every row, and no longer growing. Waits up to "
               "--timeout seconds and fails if it is not whole by then. Without it, brisel returns as soon as the "
               "application has accepted the save, which may be before it has finished writing the file");
}

// What the wait saw of a file that never held the whole report.
std::string unfinished_file(const std::string& path, const ReportFileWait& seen) {
  if (!seen.length) return path + " was not there";
  const auto bytes = std::to_string(*seen.length) + " bytes";
  if (seen.older) return path + " was still the file from before the export, unwritten, at " + bytes;
  if (seen.growing) return path + " was still growing, at " + bytes;
  if (seen.unreadable) return path + " stopped at " + bytes + " but could not be read as UTF-8 text";
  return path + " stopped at " + std::to_string(seen.lines_seen) + " of the " + std::to_string(seen.lines_expected) +
         " lines expected (" + bytes + ")";
}

Result run_export_report(Adapter& adapter, const Arguments& arguments) {
  if (!arguments.wait) return format_with(adapter.export_report(export_request(arguments)), export_output);
  auto waited = adapter.export_report_and_wait(export_request(arguments), whole_seconds(arguments.timeout_seconds));
  if (!waited) return std::unexpected(std::move(waited.error()));
  const auto& [outcome, seen] = *waited;
  if (seen.connection_lost) {
    return std::unexpected(
        Failure{"the connection to the application was lost before the report file held the "
                "whole report",
                {unfinished_file(outcome.path, seen)}});
  }
  if (!seen.complete) {
    return std::unexpected(Failure{
        "the report file did not hold the whole report within " + std::to_string(arguments.timeout_seconds) + "s",
        {unfinished_file(outcome.path, seen)}});
  }
  return export_output(outcome);
}

Result run_start_capture(Adapter& adapter, const Arguments&) { return format_with(adapter.start_capture(), nothing); }
Result run_stop_capture(Adapter& adapter, const Arguments&) { return format_with(adapter.stop_capture(), nothing); }
Result run_capture_status(Adapter& adapter, const Arguments&) {
  return format_with(adapter.capture_status(), capture_status_output);
}

void setup_wait_capture(CLI::App& app, Arguments& arguments) {
  add_whole_number(app, "--timeout", "<TIMEOUT>", "Seconds to wait before giving up", "30",
                   [&arguments](std::uint64_t value) { arguments.wait_timeout = value; });
}
Result run_wait_capture(Adapter& adapter, const Arguments& arguments) {
  return format_with(
      adapter.wait_for_capture(whole_seconds(arguments.timeout_seconds)),
      [&arguments](const WaitOutcome& outcome) { return wait_output(outcome, arguments.timeout_seconds); });
}

void setup_raw(CLI::App& app, Arguments& arguments) {
  app.add_option("COMMAND", arguments.command, "The full command, for example '*LA:CAPTURE:STATUS?'")->required();
}
Result run_raw(Adapter& adapter, const Arguments& arguments) {
  return format_with(adapter.session().command(arguments.command), raw_output);
}

constexpr std::array<Subcommand, 11> SUBCOMMANDS{{
    {"idn", "Print the instrument identity", no_arguments, run_idn, false, "list_devices"},
    {"open", "Open a saved capture file", setup_open, run_open, true, "open_capture"},
    {"export-image", "Screenshot the waveform area to an image file", setup_export_image, run_export_image, true,
     "export_waveform_image"},
    {"close", "Close open pages, freeing room for another open", setup_close, run_close, false, "close_capture"},
    {"transactions", "Print a page of decoded transactions as TSV", setup_transactions, run_transactions, false,
     "query_transactions"},
    {"export-report", "Write the whole open report to a file, as CSV or text", setup_export_report, run_export_report,
     true, "export_report"},
    {"start-capture", "Begin a capture with the settings the application already holds", no_arguments,
     run_start_capture, false, "start_capture"},
    {"stop-capture", "End the capture in progress", no_arguments, run_stop_capture, false, "stop_capture"},
    {"capture-status", "Print where the capture has got to", no_arguments, run_capture_status, false, "capture_status"},
    {"wait-capture", "Block until the application goes idle, then print where it ended up", setup_wait_capture,
     run_wait_capture, false, "wait_for_capture"},
    {"raw", "Send a command verbatim and print any reply", setup_raw, run_raw},
}};

}  // namespace

std::span<const Subcommand> subcommands() { return SUBCOMMANDS; }

TransactionQuery transaction_query(const Arguments& arguments) {
  TransactionQuery query;
  query.offset = arguments.offset;
  query.limit = arguments.limit;
  for (const auto& value : arguments.filters) query.filters.push_back(parse_filter_argument(value));
  query.transactions_only = arguments.transactions_only;
  query.source = arguments.source;
  return query;
}

ExportRequest export_request(const Arguments& arguments) {
  ExportRequest request;
  request.path = arguments.path;
  request.source = arguments.source;
  request.include_timestamp = !arguments.no_timestamp;
  request.timestamp_in_seconds = arguments.seconds;
  request.include_header = !arguments.no_header;
  return request;
}

}  // namespace brisel::cli

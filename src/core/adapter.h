// The instrument operations: what both programs hold once connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/report.h"
#include "core/session.h"
#include "core/status.h"

namespace brisel {

/// Reads a whole export file as text. Replaceable so that tests can script it.
class ReportFileReader {
 public:
  virtual ~ReportFileReader() = default;
  /// The file's length in bytes when it exists and is a regular file; else nothing. The wait
  /// for an export asks it every poll and reads the text only once it stops changing.
  virtual std::optional<std::uint64_t> size_of(const std::filesystem::path& path) = 0;
  /// The whole file when it exists, can be read and is valid UTF-8; else nothing.
  virtual std::optional<std::string> read_text(const std::filesystem::path& path) = 0;
};
/// The reader both programs use: a plain read of the file system.
std::unique_ptr<ReportFileReader> make_file_system_reader();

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

enum class ReportSource { Exerciser, La };
/// "exerciser" or "la": how users and the MCP server name a report.
std::string_view report_source_name(ReportSource source);
std::optional<ReportSource> parse_report_source(std::string_view text);
/// "Exerciser" or "Logic Analyzer decode": the name inside error messages.
std::string_view report_display_name(ReportSource source);

inline constexpr std::uint64_t MAX_PAGE_ROWS = 500;
inline constexpr std::uint64_t MAX_SCAN_ROWS = 200000;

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

/// "*FILE:LOAD" with the quoted path; built (and refused) without sending.
std::expected<std::string, CoreError> open_capture_command(std::string_view path);
/// "*FILE:SAVEIMAGE" with the quoted path and " -WAVEAREA", after the file-name check.
std::expected<std::string, CoreError> waveform_image_command(std::string_view path);
/// Reads a row or column count reply.
std::expected<std::uint64_t, CoreError> parse_count(const std::optional<std::string>& reply);
/// The percent rule: "42%" gives 42; absent when the reply does not say.
std::optional<double> parse_percent(std::string_view reply);
/// True when the file name (after the last slash or backslash) has a dot that is neither
/// its first nor its last character.
bool has_file_extension(std::string_view path);
/// The command that saves the whole report to the user's `path`, after the checks that come
/// before sending it (layout options, file name, quoting).
std::expected<std::string, CoreError> report_export_command(ReportSource source,
                                                            const ExportRequest& request);

/// Cuts a page out of a whole-report export: counts its marker rows, drops them when asked,
/// applies the filters and pages over what is left. Rows beyond `total_rows` are dropped.
/// `total_matched` counts the surviving rows; `source` is left for the caller.
std::expected<TransactionPage, CoreError> page_from_export(std::string_view text, const TransactionQuery& query,
                                                           std::uint64_t total_rows);

/// The next number of the per-process sequence that names temporary export files.
std::uint64_t next_export_file_number();
/// "brisel-page-<pid>-<number>.csv".
std::string export_file_name(std::uint32_t process_id, std::uint64_t number);
/// A native path as a command shows it: invalid UTF-8 replaced by U+FFFD, backslashes
/// turned into forward slashes.
std::string path_for_command(const std::filesystem::path& path);

/// A connected session plus the reader for export files. Every operation uses the session
/// exclusively and leaves the adapter usable after a failure.
class Adapter {
 public:
  /// The adapter's waits run on the session's clock.
  Adapter(Session session, std::unique_ptr<ReportFileReader> reader);

  std::expected<std::string, CoreError> identity();
  std::expected<std::vector<std::string>, CoreError> list_devices();
  std::expected<void, CoreError> open_capture(std::string_view path);
  std::expected<void, CoreError> export_waveform_image(std::string_view path);
  std::expected<void, CoreError> close_capture(bool all);
  std::expected<void, CoreError> start_capture();
  std::expected<void, CoreError> stop_capture();
  std::expected<CaptureStatus, CoreError> capture_status();
  /// Polls until the application is idle or `longest` has passed, telling `on_poll` (when set)
  /// of every poll that the wait goes on after. When the session's cancel check fires it
  /// returns at once: unsettled, with the status left unread.
  std::expected<WaitOutcome, CoreError> wait_for_capture(std::chrono::nanoseconds longest,
                                                         const WaitPollFn& on_poll = {});

  std::expected<std::pair<ReportSource, std::uint64_t>, CoreError> detect_report(
      std::optional<ReportSource> requested);
  std::expected<std::uint64_t, CoreError> count_columns(ReportSource source);
  std::expected<ReportTable, CoreError> fetch_rows(ReportSource source, std::uint64_t first,
                                                   std::uint64_t last, std::uint64_t columns);
  std::expected<TransactionPage, CoreError> query_transactions(const TransactionQuery& query);
  std::expected<ExportOutcome, CoreError> export_report(const ExportRequest& request);

  Session& session() { return session_; }

 private:
  /// An export file as read, and whether it stopped growing short of the rows asked for.
  struct ExportFile {
    std::string text;
    bool short_of_rows = false;
  };
  /// Has the application save `source` into a fresh temporary file, `flags` following the
  /// quoted path, and returns the file's text once it holds `wanted_rows` rows or has stopped
  /// growing; the file is gone afterwards.
  std::expected<ExportFile, CoreError> transfer_export(ReportSource source, std::string_view flags,
                                                       std::uint64_t wanted_rows);
  std::expected<ExportFile, CoreError> wait_for_export_file(const std::filesystem::path& path,
                                                            std::uint64_t wanted_rows);
  /// The whole report of `rows` rows, as the application writes it.
  std::expected<std::string, CoreError> transfer_whole_report(ReportSource source, std::uint64_t rows);
  /// Rows first..last of the exerciser report, none lost to the application's range export;
  /// `total` is the report's row count when known.
  std::expected<ReportTable, CoreError> fetch_exerciser_rows(std::uint64_t first, std::uint64_t last,
                                                             std::optional<std::uint64_t> total,
                                                             std::uint64_t columns);
  /// State, trigger and progress: the three queries that close a status read.
  std::expected<void, CoreError> read_capture_details(CaptureStatus& status);
  std::expected<std::string, CoreError> query(std::string_view command);

  Session session_;
  std::unique_ptr<ReportFileReader> reader_;
};

}  // namespace brisel

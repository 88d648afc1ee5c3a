// The instrument operations: what both programs hold once connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/export_completion.h"
#include "core/export_files.h"
#include "core/records.h"
#include "core/report.h"
#include "core/report_transfer.h"
#include "core/session.h"

namespace brisel {

/// Cuts a page out of a whole-report export: counts its marker rows, drops them when asked,
/// applies the filters and pages over what is left. Rows beyond `total_rows` are dropped.
/// `total_matched` counts the surviving rows; `source` is left for the caller. The page holds
/// at most `rows_per_page` rows; without it, the query's page size.
[[nodiscard]] std::expected<TransactionPage, CoreError> page_from_export(std::string_view text,
                                                                         const TransactionQuery& query,
                                                                         std::uint64_t total_rows);
[[nodiscard]] std::expected<TransactionPage, CoreError> page_from_export(std::string_view text,
                                                                         const TransactionQuery& query,
                                                                         std::uint64_t total_rows,
                                                                         std::uint64_t rows_per_page);

/// A connected session plus the temporary export files. Every operation uses the session
/// exclusively and leaves the adapter usable after a failure.
class Adapter {
 public:
  /// The adapter's waits run on the session's clock. A query reads at most `max_scan_rows`
  /// rows in one transfer of the whole report (see scan_limit.h for the values allowed).
  Adapter(Session session, std::unique_ptr<ExportFiles> files, std::uint64_t max_scan_rows = MAX_SCAN_ROWS);

  [[nodiscard]] std::expected<std::string, CoreError> identity();
  [[nodiscard]] std::expected<std::vector<std::string>, CoreError> list_devices();
  [[nodiscard]] std::expected<void, CoreError> open_capture(std::string_view path);
  [[nodiscard]] std::expected<void, CoreError> export_waveform_image(std::string_view path);
  [[nodiscard]] std::expected<void, CoreError> close_capture(bool all);
  [[nodiscard]] std::expected<void, CoreError> start_capture();
  [[nodiscard]] std::expected<void, CoreError> stop_capture();
  [[nodiscard]] std::expected<CaptureStatus, CoreError> capture_status();
  /// Polls until the application is idle or `longest` has passed, telling `on_poll` (when set)
  /// of every poll that the wait goes on after. When the session's cancel check fires, or
  /// `pause` (when set, in place of the clock's sleep between polls) returns false, it returns
  /// at once: unsettled, with the status left unread.
  [[nodiscard]] std::expected<WaitOutcome, CoreError> wait_for_capture(std::chrono::nanoseconds longest,
                                                                       const WaitPollFn& on_poll = {},
                                                                       const WaitPauseFn& pause = {});

  [[nodiscard]] std::expected<std::pair<ReportSource, std::uint64_t>, CoreError> detect_report(
      std::optional<ReportSource> requested);
  [[nodiscard]] std::expected<std::uint64_t, CoreError> count_columns(ReportSource source);
  [[nodiscard]] std::expected<ReportTable, CoreError> fetch_rows(ReportSource source, std::uint64_t first,
                                                                 std::uint64_t last, std::uint64_t columns);
  [[nodiscard]] std::expected<TransactionPage, CoreError> query_transactions(const TransactionQuery& query);
  /// As query_transactions, but a query that moves the whole report keeps every surviving row
  /// from `offset` on, so one export serves a caller that wants every match. A plain exerciser
  /// query still reads a row range: `limit` rows (0: up to max_scan_rows(), and a report with
  /// more rows than that past `offset` is ReportTooLargeToScan).
  [[nodiscard]] std::expected<TransactionPage, CoreError> query_matches(const TransactionQuery& query);
  [[nodiscard]] std::expected<ExportOutcome, CoreError> export_report(const ExportRequest& request);
  /// export_report, then a wait of up to `longest` until the file holds the whole report
  /// (export_completion.h). What stood at the path before the save never counts as the report,
  /// and the wait ends early when the connection to the application is lost. An error is
  /// export_report's; how the wait ended is in the result.
  [[nodiscard]] std::expected<WaitedExport, CoreError> export_report_and_wait(const ExportRequest& request,
                                                                              std::chrono::nanoseconds longest);

  Session& session() { return session_; }
  std::uint64_t max_scan_rows() const { return max_scan_rows_; }

 private:
  /// The transfer of report rows over this adapter's session and export files.
  ReportTransfer transfer() { return ReportTransfer(session_, *files_, max_scan_rows_); }
  /// The status queries in their order: the state, the readiness when `ask_ready` (else `ready`
  /// stays false), the trigger and the progress.
  [[nodiscard]] std::expected<CaptureStatus, CoreError> read_capture_status(bool ask_ready);
  [[nodiscard]] std::expected<std::string, CoreError> query(std::string_view command);
  /// The query with the page cut at `rows_per_page` rows; `whole` keeps every row of a
  /// whole-report plan instead.
  [[nodiscard]] std::expected<TransactionPage, CoreError> read_transactions(const TransactionQuery& query,
                                                                            std::uint64_t rows_per_page, bool whole);

  Session session_;
  std::unique_ptr<ExportFiles> files_;
  std::uint64_t max_scan_rows_;
};

}  // namespace brisel

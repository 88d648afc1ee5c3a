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
#include "core/export_files.h"
#include "core/records.h"
#include "core/report.h"
#include "core/session.h"

namespace brisel {

/// Cuts a page out of a whole-report export: counts its marker rows, drops them when asked,
/// applies the filters and pages over what is left. Rows beyond `total_rows` are dropped.
/// `total_matched` counts the surviving rows; `source` is left for the caller.
std::expected<TransactionPage, CoreError> page_from_export(std::string_view text, const TransactionQuery& query,
                                                           std::uint64_t total_rows);

/// A connected session plus the temporary export files. Every operation uses the session
/// exclusively and leaves the adapter usable after a failure.
class Adapter {
 public:
  /// The adapter's waits run on the session's clock.
  Adapter(Session session, std::unique_ptr<ExportFiles> files);

  std::expected<std::string, CoreError> identity();
  std::expected<std::vector<std::string>, CoreError> list_devices();
  std::expected<void, CoreError> open_capture(std::string_view path);
  std::expected<void, CoreError> export_waveform_image(std::string_view path);
  std::expected<void, CoreError> close_capture(bool all);
  std::expected<void, CoreError> start_capture();
  std::expected<void, CoreError> stop_capture();
  std::expected<CaptureStatus, CoreError> capture_status();
  /// Polls until the application is idle or `longest` has passed, telling `on_poll` (when set)
  /// of every poll that the wait goes on after. When the session's cancel check fires, or
  /// `pause` (when set, in place of the clock's sleep between polls) returns false, it returns
  /// at once: unsettled, with the status left unread.
  std::expected<WaitOutcome, CoreError> wait_for_capture(std::chrono::nanoseconds longest,
                                                         const WaitPollFn& on_poll = {}, const WaitPauseFn& pause = {});

  std::expected<std::pair<ReportSource, std::uint64_t>, CoreError> detect_report(std::optional<ReportSource> requested);
  std::expected<std::uint64_t, CoreError> count_columns(ReportSource source);
  std::expected<ReportTable, CoreError> fetch_rows(ReportSource source, std::uint64_t first, std::uint64_t last,
                                                   std::uint64_t columns);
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
                                                             std::optional<std::uint64_t> total, std::uint64_t columns);
  /// The status queries in their order: the state, the readiness when `ask_ready` (else `ready`
  /// stays false), the trigger and the progress.
  std::expected<CaptureStatus, CoreError> read_capture_status(bool ask_ready);
  std::expected<std::string, CoreError> query(std::string_view command);

  Session session_;
  std::unique_ptr<ExportFiles> files_;
};

}  // namespace brisel

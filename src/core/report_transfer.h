// Moving report rows out of the application through a temporary export file: the file made
// private before the save is sent, the wait until it holds the rows asked for (a short file
// looked at again after a quiet period, a whole report re-counted), the whole report when a
// range export leaves rows out, and the file removed on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_channel.h"
#include "core/error.h"
#include "core/export_files.h"
#include "core/records.h"
#include "core/report.h"

namespace brisel {

/// One transfer's worth of state over a channel and the export files, both borrowed. A query
/// reads at most `max_scan_rows` rows in one transfer of the whole report.
class ReportTransfer {
 public:
  ReportTransfer(CommandChannel& channel, ExportFiles& files, std::uint64_t max_scan_rows)
      : channel_(channel), files_(files), max_scan_rows_(max_scan_rows) {}

  /// An export file as read, and whether it stopped growing short of the rows asked for
  /// (only ever for a transfer without a recount).
  struct ExportFile {
    std::string text;
    bool short_of_rows = false;
  };

  /// Has the application save `source` into a fresh temporary file, `flags` following the
  /// quoted path, and returns the file's text once it holds `wanted_rows` rows. A file that
  /// stays short for a while is returned said short when `recount` is empty; with `recount`,
  /// that report's row count is asked again and the file taken only if it holds that many.
  /// The file is gone afterwards.
  [[nodiscard]] std::expected<ExportFile, CoreError> transfer_export(ReportSource source, std::string_view flags,
                                                                     std::uint64_t wanted_rows,
                                                                     std::optional<ReportSource> recount);
  /// The whole report of `rows` rows, as the application writes it.
  [[nodiscard]] std::expected<std::string, CoreError> transfer_whole_report(ReportSource source, std::uint64_t rows);
  /// Rows first..last of the exerciser report, none lost to the application's range export;
  /// `total` is the report's row count when known.
  [[nodiscard]] std::expected<ReportTable, CoreError> fetch_exerciser_rows(std::uint64_t first, std::uint64_t last,
                                                                           std::optional<std::uint64_t> total,
                                                                           std::uint64_t columns);
  /// Rows first..last of `source`, with `columns` columns.
  [[nodiscard]] std::expected<ReportTable, CoreError> fetch_rows(ReportSource source, std::uint64_t first,
                                                                 std::uint64_t last, std::uint64_t columns);

 private:
  [[nodiscard]] std::expected<ExportFile, CoreError> wait_for_export_file(const std::filesystem::path& path,
                                                                          std::uint64_t wanted_rows,
                                                                          std::optional<ReportSource> recount);

  CommandChannel& channel_;
  ExportFiles& files_;
  std::uint64_t max_scan_rows_;
};

}  // namespace brisel

// The tools' parameter and result records: the structs the handlers use, and their fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "mcp/record_codec.h"

namespace brisel::mcp {

/// Which pages close_capture discards.
enum class CloseScope { Current, All };

template <>
struct EnumNames<CloseScope> {
  static constexpr std::string_view schema_name = "CloseScopeParam";
  static constexpr std::string_view description =
      "Which pages to discard. Named explicitly so a closure is never implied.";
  static std::span<const EnumName<CloseScope>> values() {
    static constexpr EnumName<CloseScope> NAMES[] = {{CloseScope::Current, "current"}, {CloseScope::All, "all"}};
    return NAMES;
  }
};

/// The core's own names of the two reports, each described for the schema.
template <>
struct EnumNames<ReportSource> {
  static constexpr std::string_view schema_name = "ReportSourceParam";
  static constexpr std::string_view description = "Which report to read.";
  static std::span<const EnumName<ReportSource>> values();
};

/// One condition of query_transactions, as the core takes it: absent `column` searches every
/// column.
using FilterParam = RowFilter;

template <>
struct NestedRecord<FilterParam> {
  static const Record<FilterParam>& record();
  static constexpr std::string_view description = "One condition a row must meet.";
};

struct OpenCaptureParams {
  std::string path;
};

struct ExportWaveformImageParams {
  std::string path;
};

struct CloseCaptureParams {
  CloseScope scope = CloseScope::Current;
};

struct WaitForCaptureParams {
  std::uint64_t timeout_seconds = 30;
};

// The two report tools take the core's own requests: their fields are the arguments, and
// their defaults (the decode report's default layout) are the ones the schemas show.
using QueryTransactionsParams = TransactionQuery;
using ExportReportParams = ExportRequest;

struct DevicesResult {
  std::vector<std::string> devices;
};

/// The result of the tools that only send a command; only ever built for a success.
struct Ack {
  bool ok = true;
  std::string detail;
};

struct CaptureStatusResult {
  std::string state;
  bool ready = false;
  bool triggered = false;
  std::optional<double> progress_percent;
};

struct WaitForCaptureResult {
  bool settled = false;
  std::string state;
  bool triggered = false;
  std::optional<double> progress_percent;
  double waited_seconds = 0;
  std::uint32_t polls = 0;
};

struct TransactionsResult {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::uint64_t offset = 0;
  std::uint64_t total_rows = 0;
  std::uint64_t unreadable_rows = 0;
  std::uint64_t total_matched = 0;
  bool filtered = false;
  std::uint64_t marker_rows = 0;
  std::string source;
  std::uint64_t max_rows_per_page = 0;
};

struct ExportReportResult {
  std::string path;
  std::string source;
  std::uint64_t rows = 0;
};

namespace records {

const Record<OpenCaptureParams>& open_capture_params();
const Record<ExportWaveformImageParams>& export_waveform_image_params();
const Record<CloseCaptureParams>& close_capture_params();
const Record<WaitForCaptureParams>& wait_for_capture_params();
const Record<QueryTransactionsParams>& query_transactions_params();
const Record<ExportReportParams>& export_report_params();

const Record<DevicesResult>& devices_result();
const Record<Ack>& ack();
const Record<CaptureStatusResult>& capture_status_result();
const Record<WaitForCaptureResult>& wait_for_capture_result();
const Record<TransactionsResult>& transactions_result();
const Record<ExportReportResult>& export_report_result();

}  // namespace records
}  // namespace brisel::mcp

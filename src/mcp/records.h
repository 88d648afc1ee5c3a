// The tools' parameter and result records: the structs the handlers use, and their fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/record.h"

namespace brisel::mcp {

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

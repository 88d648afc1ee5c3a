// The parameter and result records of the tools, with every field's name and description.
#include "mcp/tool_records.h"

namespace brisel::mcp {

using enum Presence;

std::span<const EnumName<ReportSource>> EnumNames<ReportSource>::values() {
  static const EnumName<ReportSource> names[] = {
      {ReportSource::Exerciser, report_source_name(ReportSource::Exerciser), "The Exerciser report, `*PX:REPORT:*`."},
      {ReportSource::La, report_source_name(ReportSource::La),
       "The Logic Analyzer decode report, `*LA:DECODEREPORT:*`."}};
  return names;
}

const Record<FilterParam>& NestedRecord<FilterParam>::record() {
  static const Record<FilterParam> record{
      "FilterParam",
      {
          field(&FilterParam::column, "column", ShownDefault,
                "Header name to search within. Omit to search every column."),
          field(&FilterParam::contains, "contains", Required, "Case-insensitive substring the column must contain."),
      }};
  return record;
}

namespace records {

const Record<OpenCaptureParams>& open_capture_params() {
  static const Record<OpenCaptureParams> r{
      "OpenCaptureParams",
      {field(&OpenCaptureParams::path, "path", Required,
             "Path to the capture file, as the application's own filesystem sees it.")}};
  return r;
}

const Record<ExportWaveformImageParams>& export_waveform_image_params() {
  static const Record<ExportWaveformImageParams> r{
      "ExportWaveformImageParams",
      {field(&ExportWaveformImageParams::path, "path", Required,
             "File to write, on the application's own filesystem. The extension\n"
             "chooses the format, so name one: `D:/shots/run1.png`.")}};
  return r;
}

const Record<CloseCaptureParams>& close_capture_params() {
  static const Record<CloseCaptureParams> r{"CloseCaptureParams",
                                            {field(&CloseCaptureParams::scope, "scope", Required,
                                                   "`current` closes the page in front, `all` closes every page.")}};
  return r;
}

const Record<WaitForCaptureParams>& wait_for_capture_params() {
  static const Record<WaitForCaptureParams> r{
      "WaitForCaptureParams",
      {field(&WaitForCaptureParams::timeout_seconds, "timeout_seconds", ShownDefault,
             "How long to wait, in seconds. Capped by the server at 600.")}};
  return r;
}

const Record<QueryTransactionsParams>& query_transactions_params() {
  static const Record<QueryTransactionsParams> r{
      "QueryTransactionsParams",
      {
          field<CountCodec>(&QueryTransactionsParams::offset, "offset", ShownDefault,
                            "First row to return, counting from zero."),
          field<CountCodec>(&QueryTransactionsParams::limit, "limit", ShownDefault,
                            "Rows to return. Capped server-side; omit or pass 0 for the maximum."),
          field(&QueryTransactionsParams::filters, "filters", Optional,
                "Conditions a row must meet, ALL of them. Use one entry per column:\n"
                "a private write is [{column: Type, contains: Private}, {column: RW,\n"
                "contains: Wr}], which no single substring can express because the two\n"
                "values live in different columns."),
          field(&QueryTransactionsParams::transactions_only, "transactions_only", ShownDefault,
                "Drop annotation rows such as `** Capture Stopped`, leaving only bus\n"
                "activity. They are included by default and always counted."),
          field(&QueryTransactionsParams::source, "source", Optional,
                "Which report to read. Omit to detect which page is open."),
      }};
  return r;
}

const Record<ExportReportParams>& export_report_params() {
  static const Record<ExportReportParams> r{
      "ExportReportParams",
      {
          field(&ExportReportParams::path, "path", Required,
                "File to write, on the application's own filesystem. The extension\n"
                "chooses the format: `.csv` is CSV, anything else is text."),
          field(&ExportReportParams::source, "source", Optional,
                "Which report to write. Omitted, the open page is detected, exactly as\n"
                "`query_transactions` does it."),
          field(&ExportReportParams::include_timestamp, "include_timestamp", ShownDefault,
                "Keep the timestamp column. Logic Analyzer report only."),
          field(&ExportReportParams::timestamp_in_seconds, "timestamp_in_seconds", ShownDefault,
                "Write timestamps in seconds rather than picoseconds. Logic Analyzer\n"
                "report only, and only when the report shows time relative to the\n"
                "trigger: one displaying absolute capture dates writes those regardless."),
          field(&ExportReportParams::include_header, "include_header", ShownDefault,
                "Keep the header row. Logic Analyzer report only."),
      }};
  return r;
}

const Record<DevicesResult>& devices_result() {
  static const Record<DevicesResult> r{"DevicesResult",
                                       {field(&DevicesResult::devices, "devices", Required,
                                              "Always one entry: the library binds a single application instance.")}};
  return r;
}

const Record<Ack>& ack() {
  static const Record<Ack> r{
      "Ack",
      {field(&Ack::ok, "ok", Required),
       field(&Ack::detail, "detail", Required, "What was sent, so an agent can see the command it caused.")}};
  return r;
}

const Record<CaptureStatusResult>& capture_status_result() {
  static const Record<CaptureStatusResult> r{
      "CaptureStatusResult",
      {
          field(&CaptureStatusResult::state, "state", Required,
                "The application's own name for the phase, such as `Wait For Trigger`\n"
                "or `Analysis Finished`. Passed through, so an unfamiliar state is\n"
                "reported rather than swallowed."),
          field(&CaptureStatusResult::ready, "ready", Required,
                "False while the application is capturing, while a sub-window is busy,\n"
                "or while a modal dialog is waiting on a person. Other tools will block\n"
                "until this is true."),
          field(&CaptureStatusResult::triggered, "triggered", Required, "Whether the trigger has fired."),
          field(&CaptureStatusResult::progress_percent, "progress_percent", Optional,
                "How far through the trigger phases, when the application says. Absent\n"
                "means it did not say, which is not the same as zero."),
      }};
  return r;
}

const Record<WaitForCaptureResult>& wait_for_capture_result() {
  static const Record<WaitForCaptureResult> r{
      "WaitForCaptureResult",
      {
          field(&WaitForCaptureResult::settled, "settled", Required,
                "Whether the application went idle. False means the wait ran out, which\n"
                "is not a failure: read `state` to see what it is still doing."),
          field(&WaitForCaptureResult::state, "state", Required, "The application's name for the phase it is in."),
          field(&WaitForCaptureResult::triggered, "triggered", Required, "Whether the trigger has fired."),
          field(&WaitForCaptureResult::progress_percent, "progress_percent", Optional,
                "How far through the trigger phases, when the application says."),
          field(&WaitForCaptureResult::waited_seconds, "waited_seconds", Required, "Seconds spent waiting."),
          field(&WaitForCaptureResult::polls, "polls", Required, "How many times the application was asked."),
      }};
  return r;
}

const Record<TransactionsResult>& transactions_result() {
  static const Record<TransactionsResult> r{
      "TransactionsResult",
      {
          field(&TransactionsResult::headers, "headers", Required,
                "Column names, so the rows can be read without another call."),
          field(&TransactionsResult::rows, "rows", Required),
          field<CountCodec>(&TransactionsResult::offset, "offset", Required),
          field<CountCodec>(&TransactionsResult::total_rows, "total_rows", Required,
                            "Rows in the report before filtering; use it to page."),
          field<CountCodec>(&TransactionsResult::unreadable_rows, "unreadable_rows", Required,
                            "Lines of the export this server could not parse. Normally zero. A\n"
                            "non-zero count means the page is short for a reason that is not\n"
                            "filtering, so do not read it as \"the report holds this few rows\"."),
          field<CountCodec>(&TransactionsResult::total_matched, "total_matched", Required,
                            "Rows that passed the filters, across the whole report rather than this\n"
                            "page. Equal to `total_rows` when nothing was filtered.\n"
                            "\n"
                            "When filtering, `offset` counts within these: page a filtered result by\n"
                            "advancing `offset` until it reaches `total_matched`."),
          field(&TransactionsResult::filtered, "filtered", Required,
                "True when a filter was applied, so a short page is not the end."),
          field<CountCodec>(&TransactionsResult::marker_rows, "marker_rows", Required,
                            "Annotation rows in the fetched range, so `total_rows` is not read\n"
                            "as a count of bus activity."),
          field(&TransactionsResult::source, "source", Required, "Which report answered: `exerciser` or `la`."),
          field<CountCodec>(&TransactionsResult::max_rows_per_page, "max_rows_per_page", Required,
                            "The cap the server applies to `limit`."),
      }};
  return r;
}

const Record<ExportReportResult>& export_report_result() {
  static const Record<ExportReportResult> r{
      "ExportReportResult",
      {
          field(&ExportReportResult::path, "path", Required,
                "Where the file was written, on the application's host rather than this\n"
                "server's."),
          field(&ExportReportResult::source, "source", Required,
                "Which report answered, which matters when it was detected."),
          field<CountCodec>(&ExportReportResult::rows, "rows", Required, "Rows the report held when it was written."),
      }};
  return r;
}

}  // namespace records
}  // namespace brisel::mcp

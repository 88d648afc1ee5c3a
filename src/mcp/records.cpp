// The parameter and result records of the tools, with every field's description.
#include "mcp/records.h"

namespace brisel::mcp::records {

using nlohmann::json;
using FT = FieldType;

const Record& open_capture_params() {
  static const Record r{"OpenCaptureParams",
                        {{"path", FT::Text, true, nullptr, std::nullopt,
                          "Path to the capture file, as the application's own filesystem sees it."}}};
  return r;
}

const Record& export_waveform_image_params() {
  static const Record r{"ExportWaveformImageParams",
                        {{"path", FT::Text, true, nullptr, std::nullopt,
                          "File to write, on the application's own filesystem. The extension\n"
                          "chooses the format, so name one: `D:/shots/run1.png`."}}};
  return r;
}

const Record& close_capture_params() {
  static const Record r{"CloseCaptureParams",
                        {{"scope", FT::CloseScope, true, nullptr, std::nullopt,
                          "`current` closes the page in front, `all` closes every page."}}};
  return r;
}

const Record& wait_for_capture_params() {
  static const Record r{"WaitForCaptureParams",
                        {{"timeout_seconds", FT::U64, false, 30, json(30),
                          "How long to wait, in seconds. Capped by the server at 600."}}};
  return r;
}

const Record& query_transactions_params() {
  static const Record r{
      "QueryTransactionsParams",
      {
          {"offset", FT::Count, false, 0, json(0), "First row to return, counting from zero."},
          {"limit", FT::Count, false, 0, json(0),
           "Rows to return. Capped server-side; omit or pass 0 for the maximum."},
          {"filters", FT::FilterList, false, json::array(), std::nullopt,
           "Conditions a row must meet, ALL of them. Use one entry per column:\n"
           "a private write is [{column: Type, contains: Private}, {column: RW,\n"
           "contains: Wr}], which no single substring can express because the two\n"
           "values live in different columns."},
          {"transactions_only", FT::Boolean, false, false, json(false),
           "Drop annotation rows such as `** Capture Stopped`, leaving only bus\n"
           "activity. They are included by default and always counted."},
          {"source", FT::OptionalSource, false, nullptr, std::nullopt,
           "Which report to read. Omit to detect which page is open."},
      }};
  return r;
}

const Record& export_report_params() {
  static const Record r{
      "ExportReportParams",
      {
          {"path", FT::Text, true, nullptr, std::nullopt,
           "File to write, on the application's own filesystem. The extension\n"
           "chooses the format: `.csv` is CSV, anything else is text."},
          {"source", FT::OptionalSource, false, nullptr, std::nullopt,
           "Which report to write. Omitted, the open page is detected, exactly as\n"
           "`query_transactions` does it."},
          {"include_timestamp", FT::Boolean, false, true, json(true),
           "Keep the timestamp column. Logic Analyzer report only."},
          {"timestamp_in_seconds", FT::Boolean, false, false, json(false),
           "Write timestamps in seconds rather than picoseconds. Logic Analyzer\n"
           "report only, and only when the report shows time relative to the\n"
           "trigger: one displaying absolute capture dates writes those regardless."},
          {"include_header", FT::Boolean, false, true, json(true),
           "Keep the header row. Logic Analyzer report only."},
      }};
  return r;
}

const Record& devices_result() {
  static const Record r{"DevicesResult",
                        {{"devices", FT::TextList, true, nullptr, std::nullopt,
                          "Always one entry: the library binds a single application instance."}}};
  return r;
}

const Record& ack() {
  static const Record r{"Ack",
                        {{"ok", FT::Boolean, true, nullptr, std::nullopt, ""},
                         {"detail", FT::Text, true, nullptr, std::nullopt,
                          "What was sent, so an agent can see the command it caused."}}};
  return r;
}

const Record& capture_status_result() {
  static const Record r{
      "CaptureStatusResult",
      {
          {"state", FT::Text, true, nullptr, std::nullopt,
           "The application's own name for the phase, such as `Wait For Trigger`\n"
           "or `Analysis Finished`. Passed through, so an unfamiliar state is\n"
           "reported rather than swallowed."},
          {"ready", FT::Boolean, true, nullptr, std::nullopt,
           "False while the application is capturing, while a sub-window is busy,\n"
           "or while a modal dialog is waiting on a person. Other tools will block\n"
           "until this is true."},
          {"triggered", FT::Boolean, true, nullptr, std::nullopt, "Whether the trigger has fired."},
          {"progress_percent", FT::OptionalNumber, false, nullptr, std::nullopt,
           "How far through the trigger phases, when the application says. Absent\n"
           "means it did not say, which is not the same as zero."},
      }};
  return r;
}

const Record& wait_for_capture_result() {
  static const Record r{
      "WaitForCaptureResult",
      {
          {"settled", FT::Boolean, true, nullptr, std::nullopt,
           "Whether the application went idle. False means the wait ran out, which\n"
           "is not a failure: read `state` to see what it is still doing."},
          {"state", FT::Text, true, nullptr, std::nullopt, "The application's name for the phase it is in."},
          {"triggered", FT::Boolean, true, nullptr, std::nullopt, "Whether the trigger has fired."},
          {"progress_percent", FT::OptionalNumber, false, nullptr, std::nullopt,
           "How far through the trigger phases, when the application says."},
          {"waited_seconds", FT::Number, true, nullptr, std::nullopt, "Seconds spent waiting."},
          {"polls", FT::U32, true, nullptr, std::nullopt, "How many times the application was asked."},
      }};
  return r;
}

const Record& transactions_result() {
  static const Record r{
      "TransactionsResult",
      {
          {"headers", FT::TextList, true, nullptr, std::nullopt,
           "Column names, so the rows can be read without another call."},
          {"rows", FT::RowList, true, nullptr, std::nullopt, ""},
          {"offset", FT::Count, true, nullptr, std::nullopt, ""},
          {"total_rows", FT::Count, true, nullptr, std::nullopt,
           "Rows in the report before filtering; use it to page."},
          {"unreadable_rows", FT::Count, true, nullptr, std::nullopt,
           "Lines of the export this server could not parse. Normally zero. A\n"
           "non-zero count means the page is short for a reason that is not\n"
           "filtering, so do not read it as \"the report holds this few rows\"."},
          {"total_matched", FT::Count, true, nullptr, std::nullopt,
           "Rows that passed the filters, across the whole report rather than this\n"
           "page. Equal to `total_rows` when nothing was filtered.\n"
           "\n"
           "When filtering, `offset` counts within these: page a filtered result by\n"
           "advancing `offset` until it reaches `total_matched`."},
          {"filtered", FT::Boolean, true, nullptr, std::nullopt,
           "True when a filter was applied, so a short page is not the end."},
          {"marker_rows", FT::Count, true, nullptr, std::nullopt,
           "Annotation rows in the fetched range, so `total_rows` is not read\n"
           "as a count of bus activity."},
          {"source", FT::Text, true, nullptr, std::nullopt, "Which report answered: `exerciser` or `la`."},
          {"max_rows_per_page", FT::Count, true, nullptr, std::nullopt, "The cap the server applies to `limit`."},
      }};
  return r;
}

const Record& export_report_result() {
  static const Record r{
      "ExportReportResult",
      {
          {"path", FT::Text, true, nullptr, std::nullopt,
           "Where the file was written, on the application's host rather than this\n"
           "server's."},
          {"source", FT::Text, true, nullptr, std::nullopt,
           "Which report answered, which matters when it was detected."},
          {"rows", FT::Count, true, nullptr, std::nullopt, "Rows the report held when it was written."},
      }};
  return r;
}

}  // namespace brisel::mcp::records

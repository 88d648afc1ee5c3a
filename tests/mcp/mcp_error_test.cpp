// The error mapping: one row per core error variant, with its code, kind, retry advice and data;
// the message is the core's own (MessagesAreTheCoreMessages).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/platform.h"
#include "mcp/mcp_error.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;
using std::chrono::seconds;

struct Row {
  const char* label;
  CoreError error;
  bool unsafe_to_repeat;
  int code;
  json data;
};

// clang-format off
std::vector<Row> rows() {
  const std::string timeout_reason =
      "the application may already have run this command and been slow to answer, so sending it again could "
      "apply it twice; check the current state before deciding";
  // Static: the error keeps a view of it.
  static constexpr std::string_view export_reason =
      "the Exerciser report has no layout flags; *PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, "
      "-SAVERANGE, -ADVRPT and -SPLITDUR";
  return {
      {"LibraryLoad", err::LibraryLoad{"/x/libBrisel64.so", "no such file"}, false, -32603,
       {{"kind", "library_unavailable"}, {"retryable", false}}},
      {"MissingSymbol", err::MissingSymbol{"/x/libBrisel64.so", "viRead"}, false, -32603,
       {{"kind", "library_unavailable"}, {"retryable", false}}},
      {"LibraryNotFound", err::LibraryNotFound{}, false, -32603,
       {{"kind", "library_unavailable"}, {"retryable", false}}},
      {"ApplicationNotStarted", err::ApplicationNotStarted{"Corva_KR40"}, false, -32603,
       {{"kind", "application_not_started"},
        {"retryable", false},
        {"search_scope", platform::application_search_scope()},
        {"server_name", "Corva_KR40"}}},
      {"FailedToConnect", err::FailedToConnect{StatusCode::named(StatusKind::FailedToConnect)}, false, -32603,
       {{"kind", "failed_to_connect"}, {"retryable", true}, {"status_code", 3}}},
      {"Busy", err::Busy{StatusCode::named(StatusKind::SwBusy)}, true, -32603,
       {{"kind", "busy"}, {"retryable", true}, {"status_code", 1004}}},
      {"PreconditionFailed", err::PreconditionFailed{"LA"}, false, -32600,
       {{"kind", "precondition_failed"}, {"required_page", "LA"}, {"retryable", false}}},
      {"PageLimitReached", err::PageLimitReached{}, false, -32600,
       {{"kind", "page_limit_reached"}, {"remedy", "call close_capture, then retry"}, {"retryable", false}}},
      {"UnspecifiedFailure", err::UnspecifiedFailure{}, false, -32603,
       {{"kind", "unspecified_failure"},
        {"note",
         "the application returned a bare failure; its status code is indistinguishable from "
         "application-not-started on the wire"},
        {"retryable", false}}},
      {"Timeout safe to repeat", err::Timeout{seconds(300)}, false, -32603,
       {{"kind", "timeout"}, {"retryable", true}, {"waited_ms", 300000}}},
      {"Timeout unsafe to repeat", err::Timeout{seconds(300)}, true, -32603,
       {{"kind", "timeout"}, {"reason", timeout_reason}, {"retryable", false}, {"waited_ms", 300000}}},
      {"Timeout rounds down", err::Timeout{std::chrono::nanoseconds(1'999'999)}, false, -32603,
       {{"kind", "timeout"}, {"retryable", true}, {"waited_ms", 1}}},
      {"Command NoReturnData", err::Command{StatusCode::named(StatusKind::NoReturnData)}, true, -32603,
       {{"kind", "command_failed"}, {"retryable", false}, {"status_code", 7}}},
      {"Command Other", err::Command{StatusCode::from_code(1020)}, false, -32603,
       {{"kind", "command_failed"}, {"retryable", false}, {"status_code", 1020}}},
      {"InteriorNul", err::InteriorNul{}, false, -32602,
       {{"kind", "invalid_parameter"}, {"reason", "interior NUL byte"}, {"retryable", false}}},
      {"UnquotableParameter", err::UnquotableParameter{"parameter is empty"}, false, -32602,
       {{"kind", "invalid_parameter"}, {"reason", "parameter is empty"}, {"retryable", false}}},
      {"MissingFileExtension", err::MissingFileExtension{"the report path", ".csv"}, false, -32602,
       {{"kind", "invalid_parameter"},
        {"reason", "the report path must name a file with an extension, such as .csv"},
        {"retryable", false}}},
      {"NothingToExport", err::NothingToExport{"Logic Analyzer decode"}, false, -32600,
       {{"kind", "nothing_to_export"},
        {"reason",
         "the Logic Analyzer decode report has no rows; capture something, or wait for the analysis to "
         "finish, before exporting"},
        {"retryable", false}}},
      {"ReportTooLargeToScan", err::ReportTooLargeToScan{250000, 200000}, false, -32602,
       {{"kind", "report_too_large_to_scan"},
        {"reason",
         "the report holds 250000 rows, more than the 200000 that can be read in one go; capture less, or "
         "export it to a file instead (the server's operator can raise the limit with brisel-mcp "
         "--max-scan-rows)"},
        {"retryable", false}}},
      {"UnknownColumn", err::UnknownColumn{"Adress", {"Time", "Address", "Data"}}, false, -32602,
       {{"available_columns", {"Time", "Address", "Data"}},
        {"column", "Adress"},
        {"kind", "unknown_column"},
        {"reason",
         "omit the column to search every field; naming one that is not in the report is refused rather than "
         "widened"},
        {"retryable", false}}},
      {"UnknownColumn without headers", err::UnknownColumn{"Data", {}}, false, -32602,
       {{"available_columns", json::array()},
        {"column", "Data"},
        {"kind", "unknown_column"},
        {"reason",
         "omit the column to search every field; naming one that is not in the report is refused rather than "
         "widened"},
        {"retryable", false}}},
      {"UnexpectedReply", err::UnexpectedReply{"a row or column count"}, false, -32603,
       {{"kind", "unexpected_reply"}, {"retryable", false}, {"what", "a row or column count"}}},
      // A wait for an export file that ran out of time names the limit for the operator.
      {"UnexpectedReply that ran out of time",
       err::UnexpectedReply{"an export file the application never finished writing", std::chrono::seconds(300)},
       false, -32603,
       {{"kind", "unexpected_reply"},
        {"reason",
         "the application did not finish writing the export file within 300s, the server's time limit per "
         "command; brisel-mcp --timeout raises it"},
        {"retryable", false},
        {"waited_ms", 300000},
        {"what", "an export file the application never finished writing"}}},
      {"NotUtf8", err::NotUtf8{"\xff", Utf8Error{0, 1}}, false, -32603,
       {{"kind", "response_not_utf8"}, {"retryable", false}}},
      {"Unsupported", err::Unsupported{Operation::ReportExport, export_reason}, false, -32601,
       {{"kind", "unsupported"}, {"reason", export_reason}, {"retryable", false}, {"tool", "export_report"}}},
      {"TemporaryFile", err::TemporaryFile{"/ro", "Read-only file system"}, false, -32603,
       {{"directory", "/ro"}, {"kind", "temporary_file_failed"}, {"reason", "Read-only file system"},
        {"retryable", false}}},
  };
}
// clang-format on

TEST(ToProtocolError, MapsEveryVariant) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.label);
    ProtocolError mapped = to_protocol_error(row.error, row.unsafe_to_repeat);
    EXPECT_EQ(mapped.code, row.code);
    ASSERT_TRUE(mapped.data.has_value());
    EXPECT_EQ(*mapped.data, row.data);
  }
}

TEST(ToProtocolError, MessagesAreTheCoreMessages) {
  EXPECT_EQ(to_protocol_error(err::LibraryNotFound{}, false).message,
            "no Brisel client library found; pass --library or set BRISEL_LIBRARY");
  EXPECT_EQ(to_protocol_error(err::Command{StatusCode::from_code(1020)}, false).message, "command failed: Other(1020)");
}

TEST(ToProtocolError, DataKeysAreWrittenInByteOrder) {
  ProtocolError busy = to_protocol_error(err::Busy{StatusCode::named(StatusKind::SwBusy)}, false);
  EXPECT_EQ(busy.to_json().dump(), R"({"code":-32603,"data":{"kind":"busy","retryable":true,"status_code":1004},)"
                                   R"("message":"the application is busy; retry the command"})");
}

}  // namespace
}  // namespace brisel::mcp

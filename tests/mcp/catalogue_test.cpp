// The tool catalogue: whole schemas, listing order, instructions and argument decoding.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"
#include "mcp/record.h"
#include "mcp/records.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

const Catalogue& catalogue() {
  static const Catalogue instance;
  return instance;
}

const json& input_of(std::string_view tool) { return catalogue().find(tool)->input_schema; }
const json& output_of(std::string_view tool) { return catalogue().find(tool)->output_schema; }

TEST(Schemas, OpenCaptureInput) {
  EXPECT_EQ(input_of("open_capture"), json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {"path": {"type": "string",
      "description": "Path to the capture file, as the application's own filesystem sees it."}},
    "required": ["path"]})"));
}

TEST(Schemas, CloseCaptureInput) {
  EXPECT_EQ(input_of("close_capture"), json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {"scope": {"$ref": "#/$defs/CloseScopeParam",
      "description": "`current` closes the page in front, `all` closes every page."}},
    "required": ["scope"],
    "$defs": {"CloseScopeParam": {"type": "string", "enum": ["current", "all"],
      "description": "Which pages to discard. Named explicitly so a closure is never implied."}}})"));
}

TEST(Schemas, ToolsWithoutParametersTakeAnEmptyObject) {
  for (const char* tool : {"start_capture", "stop_capture", "capture_status", "list_devices"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(input_of(tool).dump(), R"({"properties":{},"type":"object"})");
  }
}

TEST(Schemas, CaptureStatusOutput) {
  EXPECT_EQ(output_of("capture_status"), json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "state": {"type": "string", "description": "The application's own name for the phase, such as `Wait For Trigger`\nor `Analysis Finished`. Passed through, so an unfamiliar state is\nreported rather than swallowed."},
      "ready": {"type": "boolean", "description": "False while the application is capturing, while a sub-window is busy,\nor while a modal dialog is waiting on a person. Other tools will block\nuntil this is true."},
      "triggered": {"type": "boolean", "description": "Whether the trigger has fired."},
      "progress_percent": {"type": ["number", "null"], "format": "double", "description": "How far through the trigger phases, when the application says. Absent\nmeans it did not say, which is not the same as zero."}},
    "required": ["state", "ready", "triggered"]})"));
}

TEST(Schemas, QueryTransactionsInput) {
  EXPECT_EQ(input_of("query_transactions"), json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "offset": {"type": "integer", "format": "uint", "minimum": 0, "default": 0,
        "description": "First row to return, counting from zero."},
      "limit": {"type": "integer", "format": "uint", "minimum": 0, "default": 0,
        "description": "Rows to return. Capped server-side; omit or pass 0 for the maximum."},
      "filters": {"type": "array", "items": {"$ref": "#/$defs/FilterParam"},
        "description": "Conditions a row must meet, ALL of them. Use one entry per column:\na private write is [{column: Type, contains: Private}, {column: RW,\ncontains: Wr}], which no single substring can express because the two\nvalues live in different columns."},
      "transactions_only": {"type": "boolean", "default": false,
        "description": "Drop annotation rows such as `** Capture Stopped`, leaving only bus\nactivity. They are included by default and always counted."},
      "source": {"anyOf": [{"$ref": "#/$defs/ReportSourceParam"}, {"type": "null"}],
        "description": "Which report to read. Omit to detect which page is open."}},
    "$defs": {
      "FilterParam": {"type": "object", "description": "One condition a row must meet.",
        "properties": {
          "column": {"type": ["string", "null"], "default": null,
            "description": "Header name to search within. Omit to search every column."},
          "contains": {"type": "string", "description": "Case-insensitive substring the column must contain."}},
        "required": ["contains"]},
      "ReportSourceParam": {"description": "Which report to read.", "oneOf": [
        {"type": "string", "const": "exerciser", "description": "The Exerciser report, `*PX:REPORT:*`."},
        {"type": "string", "const": "la", "description": "The Logic Analyzer decode report, `*LA:DECODEREPORT:*`."}]}}})"));
}

TEST(Schemas, AckOutputListsOkThenDetail) {
  for (const char* tool : {"open_capture", "export_waveform_image", "close_capture", "start_capture", "stop_capture"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(output_of(tool)["required"], json({"ok", "detail"}));
    EXPECT_EQ(output_of(tool)["properties"]["ok"], json({{"type", "boolean"}}));
  }
}

TEST(Listing, TenToolsSortedByName) {
  std::vector<std::string> names;
  for (const json& tool : catalogue().listing()["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool.size(), 4u) << tool.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"capture_status", "close_capture", "export_report",
                                             "export_waveform_image", "list_devices", "open_capture",
                                             "query_transactions", "start_capture", "stop_capture",
                                             "wait_for_capture"}));
}

TEST(Instructions, ExactTextAndLength) {
  EXPECT_EQ(kInstructions.size(), 548u);
  EXPECT_TRUE(kInstructions.starts_with("Drives one running Corva logic analyzer application over Brisel. "));
  EXPECT_TRUE(kInstructions.ends_with("before deciding what to do. Sending it again could apply it twice."));
  EXPECT_EQ(kInstructions.find('\n'), std::string_view::npos);
}

struct DecodeCase {
  const char* label;
  const Record& record;
  const char* arguments;  ///< nullptr: no arguments at all
  const char* expected;   ///< decoded object, or the error text when `fails`
  bool fails = false;
};

TEST(DecodeArguments, Table) {
  const DecodeCase cases[] = {
      {"absent arguments take the defaults", records::query_transactions_params(), nullptr,
       R"({"filters":[],"limit":0,"offset":0,"source":null,"transactions_only":false})"},
      {"explicit null source means absent", records::query_transactions_params(), R"({"source":null})",
       R"({"filters":[],"limit":0,"offset":0,"source":null,"transactions_only":false})"},
      {"filters keep their order, null column searches everything", records::query_transactions_params(),
       R"({"filters":[{"column":"Type","contains":"Private"},{"column":null,"contains":"Wr"}],"limit":100000})",
       R"({"filters":[{"column":"Type","contains":"Private"},{"column":null,"contains":"Wr"}],"limit":100000,"offset":0,"source":null,"transactions_only":false})"},
      {"unknown keys are ignored", records::open_capture_params(), R"({"path":"D:/a.cap","extra":1})",
       R"({"path":"D:/a.cap"})"},
      {"missing required field", records::open_capture_params(), "{}", "missing field `path`", true},
      {"negative count", records::query_transactions_params(), R"({"limit":-1})",
       "invalid value: integer `-1`, expected usize", true},
      {"fractional count", records::query_transactions_params(), R"({"offset":1.5})",
       "invalid type: floating point `1.5`, expected usize", true},
      {"string for a count", records::query_transactions_params(), R"({"offset":"3"})",
       "invalid type: string \"3\", expected usize", true},
      {"null filters", records::query_transactions_params(), R"({"filters":null})",
       "invalid type: null, expected a sequence", true},
      {"filter without contains", records::query_transactions_params(), R"({"filters":[{"column":"RW"}]})",
       "missing field `contains`", true},
      {"enumerations are case-sensitive", records::close_capture_params(), R"({"scope":"All"})",
       "unknown variant `All`, expected `current` or `all`", true},
      {"unknown source", records::export_report_params(), R"({"path":"a.csv","source":"px"})",
       "unknown variant `px`, expected `exerciser` or `la`", true},
      {"export defaults", records::export_report_params(), R"({"path":"a.csv","source":"la"})",
       R"({"include_header":true,"include_timestamp":true,"path":"a.csv","source":"la","timestamp_in_seconds":false})"},
      {"wait default", records::wait_for_capture_params(), "{}", R"({"timeout_seconds":30})"},
      {"arguments must be an object", records::wait_for_capture_params(), "[1]",
       "invalid type: sequence, expected struct WaitForCaptureParams", true},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    json arguments = c.arguments ? json::parse(c.arguments) : json();
    auto decoded = decode_arguments(c.record, c.arguments ? &arguments : nullptr);
    if (c.fails) {
      ASSERT_FALSE(decoded.has_value()) << decoded->dump();
      EXPECT_EQ(decoded.error(), c.expected);
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->dump(), c.expected);
    }
  }
}

TEST(FiniteOrNull, NonFiniteNumbersBecomeNull) {
  EXPECT_EQ(finite_or_null(42.5), json(42.5));
  EXPECT_TRUE(finite_or_null(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(finite_or_null(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(finite_or_null(std::optional<double>{}).is_null());
}

}  // namespace
}  // namespace brisel::mcp

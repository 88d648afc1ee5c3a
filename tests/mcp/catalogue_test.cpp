// The tool catalogue: whole schemas, listing order, instructions and argument decoding.
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"
#include "mcp/record_codec.h"
#include "mcp/tool_records.h"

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
  EXPECT_EQ(names, (std::vector<std::string>{
                       "capture_status", "close_capture", "export_report", "export_waveform_image", "list_devices",
                       "open_capture", "query_transactions", "start_capture", "stop_capture", "wait_for_capture"}));
}

// The hints are held against the tools' own facts, so a tool whose repeat safety changes
// cannot keep an idempotentHint that says otherwise.
TEST(ToolHints, EveryToolCarriesFourHintsThatAgreeWithItsFacts) {
  const Catalogue hinted(ToolHints::On);
  std::vector<std::string> read_only;
  for (const json& listed : hinted.listing()["tools"]) {
    const std::string name = listed["name"];
    SCOPED_TRACE(name);
    const Tool* tool = hinted.find(name);
    ASSERT_NE(tool, nullptr);
    EXPECT_FALSE(listed.value("title", "").empty());
    const json& hints = listed["annotations"];
    ASSERT_EQ(hints.size(), 4u) << hints.dump();
    for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
      ASSERT_TRUE(hints.contains(hint) && hints[hint].is_boolean()) << hint;
    EXPECT_EQ(hints["idempotentHint"], !tool->unsafe_to_repeat);
    EXPECT_EQ(hints["openWorldHint"], false);
    if (hints["readOnlyHint"] == true) {
      read_only.push_back(name);
      EXPECT_EQ(hints["idempotentHint"], true);
      EXPECT_EQ(hints["destructiveHint"], false);
    }
  }
  EXPECT_EQ(read_only, (std::vector<std::string>{"capture_status", "list_devices", "query_transactions"}));
}

TEST(ToolHints, TheyAddATitleAndAnnotationsAndChangeNothingElse) {
  const Catalogue hinted(ToolHints::On);
  json stripped = hinted.listing();
  for (json& tool : stripped["tools"]) {
    tool.erase("title");
    tool.erase("annotations");
  }
  EXPECT_EQ(stripped, catalogue().listing());
  EXPECT_EQ(Catalogue(ToolHints::Off).listing(), catalogue().listing());
}

// With tasks offered, the listing of a session whose revision has them names the long calls'
// task support, and nothing else changes; every other listing stays as it was.
TEST(TaskSupport, OnlyTheLongCallsRunAsTasksAndOnlyTheTaskListingSaysSo) {
  const Catalogue with_tasks(ToolHints::Off, TaskSupport::On);
  EXPECT_TRUE(with_tasks.offers_tasks());
  EXPECT_FALSE(catalogue().offers_tasks());
  EXPECT_EQ(with_tasks.listing(), catalogue().listing());
  std::set<std::string> as_tasks;
  const auto& listed = with_tasks.task_listing()["tools"];
  ASSERT_EQ(listed.size(), catalogue().listing()["tools"].size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    json tool = listed[i];
    const std::string name = tool["name"];
    EXPECT_EQ(with_tasks.find(name)->runs_as_task, tool.contains("execution")) << name;
    if (tool.contains("execution")) {
      EXPECT_EQ(tool["execution"], json({{"taskSupport", "optional"}})) << name;
      as_tasks.insert(name);
      tool.erase("execution");
    }
    EXPECT_EQ(tool, catalogue().listing()["tools"][i]) << name;
  }
  EXPECT_EQ(as_tasks,
            (std::set<std::string>{"export_report", "open_capture", "query_transactions", "wait_for_capture"}));
  // Hints and tasks are independent options.
  EXPECT_EQ(Catalogue(ToolHints::On, TaskSupport::On).listing(), Catalogue(ToolHints::On).listing());
}

TEST(Instructions, ExactTextAndLength) {
  EXPECT_EQ(INSTRUCTIONS.size(), 548u);
  EXPECT_TRUE(INSTRUCTIONS.starts_with("Drives one running Corva logic analyzer application over Brisel. "));
  EXPECT_TRUE(INSTRUCTIONS.ends_with("before deciding what to do. Sending it again could apply it twice."));
  EXPECT_EQ(INSTRUCTIONS.find('\n'), std::string_view::npos);
}

// Decodes into the record's struct and writes it back, so a case reads as JSON on both sides.
using RoundTrip = std::function<std::expected<json, std::string>(const json*)>;

template <class T>
RoundTrip round_trip(const Record<T>& record) {
  return [&record](const json* arguments) -> std::expected<json, std::string> {
    auto decoded = decode_arguments(record, arguments);
    if (!decoded) return std::unexpected(decoded.error());
    return encode_result(record, std::move(*decoded));
  };
}

struct DecodeCase {
  const char* label;
  RoundTrip record;
  const char* arguments;  ///< nullptr: no arguments at all
  const char* expected;   ///< decoded object, or the error text when `fails`
  bool fails = false;
};

TEST(DecodeArguments, Table) {
  const DecodeCase cases[] = {
      {"absent arguments take the defaults", round_trip(records::query_transactions_params()), nullptr,
       R"({"filters":[],"limit":0,"offset":0,"source":null,"transactions_only":false})"},
      {"explicit null source means absent", round_trip(records::query_transactions_params()), R"({"source":null})",
       R"({"filters":[],"limit":0,"offset":0,"source":null,"transactions_only":false})"},
      {"filters keep their order, null column searches everything", round_trip(records::query_transactions_params()),
       R"({"filters":[{"column":"Type","contains":"Private"},{"column":null,"contains":"Wr"}],"limit":100000})",
       R"({"filters":[{"column":"Type","contains":"Private"},{"column":null,"contains":"Wr"}],"limit":100000,"offset":0,"source":null,"transactions_only":false})"},
      {"unknown keys are ignored", round_trip(records::open_capture_params()), R"({"path":"D:/a.cap","extra":1})",
       R"({"path":"D:/a.cap"})"},
      {"missing required field", round_trip(records::open_capture_params()), "{}", "missing field `path`", true},
      {"negative count", round_trip(records::query_transactions_params()), R"({"limit":-1})",
       "invalid value: integer `-1`, expected usize", true},
      {"fractional count", round_trip(records::query_transactions_params()), R"({"offset":1.5})",
       "invalid type: floating point `1.5`, expected usize", true},
      {"string for a count", round_trip(records::query_transactions_params()), R"({"offset":"3"})",
       "invalid type: string \"3\", expected usize", true},
      {"null filters", round_trip(records::query_transactions_params()), R"({"filters":null})",
       "invalid type: null, expected a sequence", true},
      {"filter without contains", round_trip(records::query_transactions_params()), R"({"filters":[{"column":"RW"}]})",
       "missing field `contains`", true},
      {"enumerations are case-sensitive", round_trip(records::close_capture_params()), R"({"scope":"All"})",
       "unknown variant `All`, expected `current` or `all`", true},
      {"unknown source", round_trip(records::export_report_params()), R"({"path":"a.csv","source":"px"})",
       "unknown variant `px`, expected `exerciser` or `la`", true},
      {"export defaults", round_trip(records::export_report_params()), R"({"path":"a.csv","source":"la"})",
       R"({"include_header":true,"include_timestamp":true,"path":"a.csv","source":"la","timestamp_in_seconds":false})"},
      {"wait default", round_trip(records::wait_for_capture_params()), "{}", R"({"timeout_seconds":30})"},
      {"arguments must be an object", round_trip(records::wait_for_capture_params()), "[1]",
       "invalid type: sequence, expected struct WaitForCaptureParams", true},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    json arguments = c.arguments ? json::parse(c.arguments) : json();
    auto decoded = c.record(c.arguments ? &arguments : nullptr);
    if (c.fails) {
      ASSERT_FALSE(decoded.has_value()) << decoded->dump();
      EXPECT_EQ(decoded.error(), c.expected);
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->dump(), c.expected);
    }
  }
}

TEST(DecodeArguments, FillsTheRecordsFields) {
  const json arguments =
      json::parse(R"({"offset":7,"filters":[{"column":"RW","contains":"Wr"},{"contains":"x"}],"source":"exerciser"})");
  auto query = decode_arguments(records::query_transactions_params(), &arguments);
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(query->offset, 7u);
  EXPECT_EQ(query->limit, 0u);
  ASSERT_EQ(query->filters.size(), 2u);
  EXPECT_EQ(query->filters[0].column, "RW");
  EXPECT_EQ(query->filters[0].contains, "Wr");
  EXPECT_EQ(query->filters[1].column, std::nullopt);
  EXPECT_EQ(query->source, ReportSource::Exerciser);

  for (const auto& [text, scope] : {std::pair{"current", CloseScope::Current}, std::pair{"all", CloseScope::All}}) {
    const json close = {{"scope", text}};
    auto decoded = decode_arguments(records::close_capture_params(), &close);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->scope, scope) << text;
  }
}

TEST(ResultRecords, EveryFieldIsWrittenAndNonFiniteNumbersAreNull) {
  const json written = encode_result(records::wait_for_capture_result(),
                                     WaitForCaptureResult{.settled = true,
                                                          .state = "Analysis Finished",
                                                          .triggered = true,
                                                          .progress_percent = std::numeric_limits<double>::infinity(),
                                                          .waited_seconds = 1.5,
                                                          .polls = 4});
  EXPECT_EQ(written.dump(),
            R"({"polls":4,"progress_percent":null,"settled":true,"state":"Analysis Finished","triggered":true,)"
            R"("waited_seconds":1.5})");
  EXPECT_EQ(encode_result(records::capture_status_result(), CaptureStatusResult{}).dump(),
            R"({"progress_percent":null,"ready":false,"state":"","triggered":false})");
}

Tool ack_tool(std::string_view name) {
  return make_tool(ToolDescriptor<NoParams, Ack>{
      .name = name,
      .description = "test",
      .result = &records::ack(),
      .handler = without_checks<NoParams, Ack>(
          [](Connection&) -> std::expected<Ack, CoreError> { return Ack{.detail = "done"}; })});
}

TEST(Registration, RefusesAToolNameGivenTwice) {
  std::vector<Tool> tools;
  tools.push_back(ack_tool("first"));
  tools.push_back(ack_tool("second"));
  tools.push_back(ack_tool("first"));
  auto built = Catalogue::build(std::move(tools));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "the tool name first is registered twice");
}

TEST(Registration, RefusesAnInputSchemaThatIsNotAnObject) {
  std::vector<Tool> tools;
  tools.push_back(ack_tool("odd"));
  tools.back().input_schema = {{"type", "array"}};
  auto built = Catalogue::build(std::move(tools));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "the input schema of odd is not an object schema");
}

TEST(Registration, DistinctNamesBuildAListingSortedByName) {
  std::vector<Tool> tools;
  tools.push_back(ack_tool("zeta"));
  tools.push_back(ack_tool("alpha"));
  auto built = Catalogue::build(std::move(tools));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->listing()["tools"][0]["name"], "alpha");
  EXPECT_EQ(built->tools()[0].name, "zeta");
}

TEST(Registration, TitleAnnotationsAndExecutionAreListedOnlyWhenGiven) {
  std::vector<Tool> tools;
  tools.push_back(make_tool(ToolDescriptor<OpenCaptureParams, Ack>{
      .name = "described",
      .title = "Described",
      .description = "test",
      .params = &records::open_capture_params(),
      .result = &records::ack(),
      .handler = [](OpenCaptureParams&&, const ProgressFn&) -> std::expected<Work<Ack>, ProtocolError> {
        return [](Connection&) -> std::expected<Ack, CoreError> { return Ack{}; };
      },
      .annotations = {{"readOnlyHint", true}},
      .execution = {{"taskSupport", "optional"}}}));
  tools.push_back(ack_tool("plain"));
  auto built = Catalogue::build(std::move(tools));
  ASSERT_TRUE(built.has_value()) << built.error();
  const json& described = built->listing()["tools"][0];
  EXPECT_EQ(described["title"], "Described");
  EXPECT_EQ(described["annotations"], json({{"readOnlyHint", true}}));
  EXPECT_EQ(described["execution"], json({{"taskSupport", "optional"}}));
  EXPECT_EQ(described["inputSchema"]["required"], json({"path"}));
  EXPECT_EQ(built->listing()["tools"][1].size(), 4u) << built->listing()["tools"][1].dump();
}

TEST(Registration, ArgumentsThatDoNotDecodeAreRefusedWithoutData) {
  const json arguments = {{"scope", "All"}};
  auto refused = catalogue().find("close_capture")->prepare(&arguments, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, rpc_code::INVALID_PARAMS);
  EXPECT_EQ(refused.error().message,
            "failed to deserialize parameters: unknown variant `All`, expected `current` or `all`");
  EXPECT_FALSE(refused.error().data.has_value());
}

TEST(Registration, ARefusedPathIsAnsweredBeforeTheLock) {
  struct Case {
    const char* tool;
    const char* path;
    const char* kind;
  };
  for (const Case& c :
       {Case{"open_capture", "", "invalid_parameter"}, Case{"open_capture", "a\"b.cap", "invalid_parameter"},
        Case{"export_waveform_image", "shot", "invalid_parameter"}}) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    const json arguments = {{"path", c.path}};
    auto refused = catalogue().find(c.tool)->prepare(&arguments, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, rpc_code::INVALID_PARAMS);
    ASSERT_TRUE(refused.error().data.has_value());
    EXPECT_EQ((*refused.error().data)["kind"], c.kind);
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

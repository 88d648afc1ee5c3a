// The tool table: each tool's description, records, checks before the lock and core operation.
#include "mcp/catalogue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/commands.h"
#include "core/operations.h"
#include "mcp/json_text.h"
#include "mcp/tool_records.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

constexpr std::uint64_t LONGEST_WAIT_SECONDS = 600;

// Sends a command that was built, and so checked, before the lock; any reply is ignored, as
// the adapter's own operations ignore it.
Work<Ack> send_checked(std::string command, std::string detail) {
  return [command = std::move(command), detail = std::move(detail)](Connection& c) -> std::expected<Ack, CoreError> {
    if (auto sent = c.adapter.session().command(command); !sent) return std::unexpected(std::move(sent.error()));
    return Ack{.detail = detail};
  };
}

// A path the core refuses is answered now, without the lock and without sending anything.
std::expected<Work<Ack>, ProtocolError> checked_path_command(std::expected<std::string, CoreError> command,
                                                             std::string detail) {
  if (!command) return std::unexpected(to_protocol_error(command.error(), false));
  return send_checked(std::move(*command), std::move(detail));
}

std::expected<Work<Ack>, ProtocolError> prepare_open_capture(OpenCaptureParams&& params, const ProgressFn&) {
  return checked_path_command(open_capture_command(params.path), "opened " + params.path);
}

std::expected<Work<Ack>, ProtocolError> prepare_waveform_image(ExportWaveformImageParams&& params, const ProgressFn&) {
  return checked_path_command(waveform_image_command(params.path), "wrote a waveform image to " + params.path);
}

std::expected<Work<Ack>, ProtocolError> prepare_close_capture(CloseCaptureParams&& params, const ProgressFn&) {
  const bool all = params.scope == CloseScope::All;
  return [all](Connection& c) -> std::expected<Ack, CoreError> {
    if (auto done = c.adapter.close_capture(all); !done) return std::unexpected(done.error());
    return Ack{.detail = all ? "closed every page" : "closed the current page"};
  };
}

std::expected<Work<WaitForCaptureResult>, ProtocolError> prepare_wait(WaitForCaptureParams&& params,
                                                                      const ProgressFn& progress) {
  const auto longest = std::chrono::seconds(std::min(params.timeout_seconds, LONGEST_WAIT_SECONDS));
  return [longest, progress](Connection& c) -> std::expected<WaitForCaptureResult, CoreError> {
    auto outcome = wait_with_progress(c, longest, progress);
    if (!outcome) return std::unexpected(outcome.error());
    return WaitForCaptureResult{.settled = outcome->settled,
                                .state = std::move(outcome->status.state),
                                .triggered = outcome->status.triggered,
                                .progress_percent = outcome->status.progress_percent,
                                .waited_seconds = std::chrono::duration<double>(outcome->waited).count(),
                                .polls = outcome->polls};
  };
}

std::expected<Work<TransactionsResult>, ProtocolError> prepare_query(QueryTransactionsParams&& query,
                                                                     const ProgressFn&) {
  return [query = std::move(query)](Connection& c) -> std::expected<TransactionsResult, CoreError> {
    auto page = c.adapter.query_transactions(query);
    if (!page) return std::unexpected(page.error());
    return TransactionsResult{.headers = std::move(page->headers),
                              .rows = std::move(page->rows),
                              .offset = page->offset,
                              .total_rows = page->total_rows,
                              .unreadable_rows = page->unreadable_rows,
                              .total_matched = page->total_matched,
                              .filtered = page->filtered,
                              .marker_rows = page->marker_rows,
                              .source = std::string(report_source_name(page->source)),
                              .max_rows_per_page = MAX_PAGE_ROWS};
  };
}

std::expected<Work<ExportReportResult>, ProtocolError> prepare_export(ExportReportParams&& request, const ProgressFn&) {
  return [request = std::move(request)](Connection& c) -> std::expected<ExportReportResult, CoreError> {
    auto outcome = c.adapter.export_report(request);
    if (!outcome) return std::unexpected(outcome.error());
    // The path as the agent gave it, whatever the core did with it.
    return ExportReportResult{
        .path = request.path, .source = std::string(report_source_name(outcome->source)), .rows = outcome->rows};
  };
}

std::expected<DevicesResult, CoreError> list_devices(Connection& c) {
  auto devices = c.adapter.list_devices();
  if (!devices) return std::unexpected(devices.error());
  return DevicesResult{std::move(*devices)};
}

std::expected<CaptureStatusResult, CoreError> capture_status(Connection& c) {
  auto status = c.adapter.capture_status();
  if (!status) return std::unexpected(status.error());
  return CaptureStatusResult{.state = std::move(status->state),
                             .ready = status->ready,
                             .triggered = status->triggered,
                             .progress_percent = status->progress_percent};
}

Work<Ack> unit_op(std::expected<void, CoreError> (Adapter::*member)(), std::string detail) {
  return [member, detail = std::move(detail)](Connection& c) -> std::expected<Ack, CoreError> {
    if (auto done = (c.adapter.*member)(); !done) return std::unexpected(done.error());
    return Ack{.detail = detail};
  };
}

// In the order of registration; the listing sorts them by name.
std::vector<Tool> standard_tools() {
  using namespace records;
  std::vector<Tool> tools;
  tools.push_back(make_tool(ToolDescriptor<NoParams, DevicesResult>{
      .name = "list_devices",
      .description = "The instrument this server is connected to. Always one entry: the client library binds a "
                     "single application instance.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::ListDevices),
      .result = &devices_result(),
      .handler = without_checks<NoParams, DevicesResult>(list_devices)}));
  tools.push_back(make_tool(
      ToolDescriptor<OpenCaptureParams, Ack>{.name = "open_capture",
                                             .description = "Open a saved capture file in the application.",
                                             .unsafe_to_repeat = !repeat_safe(InstrumentOperation::OpenCapture),
                                             .params = &open_capture_params(),
                                             .result = &ack(),
                                             .handler = prepare_open_capture}));
  tools.push_back(make_tool(ToolDescriptor<ExportWaveformImageParams, Ack>{
      .name = "export_waveform_image",
      .description = "Screenshot the waveform area to an image file on the application's host. Give a file path "
                     "whose extension chooses the format, such as .png, not a directory.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::ExportWaveformImage),
      .params = &export_waveform_image_params(),
      .result = &ack(),
      .handler = prepare_waveform_image}));
  tools.push_back(make_tool(ToolDescriptor<CloseCaptureParams, Ack>{
      .name = "close_capture",
      .description = "Discard open pages. The application caps how many it holds, so open_capture fails until one "
                     "is closed. This throws away the pages it closes.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::CloseCapture),
      .params = &close_capture_params(),
      .result = &ack(),
      .handler = prepare_close_capture}));
  tools.push_back(make_tool(ToolDescriptor<WaitForCaptureParams, WaitForCaptureResult>{
      .name = "wait_for_capture",
      .description = "Block until the application goes idle, or until the timeout. Use this between stop_capture "
                     "and reading or exporting a report: the analysis that follows a capture takes time, and a "
                     "report read during it is incomplete. A wait that runs out is not an error -- check `settled` "
                     "and `state`, then wait again if it is still working.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::WaitForCapture),
      .params = &wait_for_capture_params(),
      .result = &wait_for_capture_result(),
      .handler = prepare_wait}));
  tools.push_back(make_tool(ToolDescriptor<ExportReportParams, ExportReportResult>{
      .name = "export_report",
      .description = "Write the whole open report to a file on the application's host, as CSV or text. Use this "
                     "for a log someone keeps; use query_transactions to read rows back here. The whole report "
                     "only: the application drops the end of a row range, so a partial export cannot be trusted. "
                     "Returns once the command is accepted; the write may still be running, so call "
                     "wait_for_capture if you need the file to exist before going on.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::ExportReport),
      .params = &export_report_params(),
      .result = &export_report_result(),
      .handler = prepare_export}));
  tools.push_back(make_tool(ToolDescriptor<NoParams, Ack>{
      .name = "start_capture",
      .description = "Begin a capture using the settings the application already holds. Nothing is configured "
                     "here: load a capture file that carries the settings first. Returns as soon as the capture "
                     "starts, so poll capture_status for the rest.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::StartCapture),
      .result = &ack(),
      .handler = without_checks<NoParams, Ack>(unit_op(&Adapter::start_capture, "started a capture"))}));
  tools.push_back(make_tool(ToolDescriptor<NoParams, Ack>{
      .name = "stop_capture",
      .description = "End the capture in progress. The application then analyses what it caught, which "
                     "query_transactions can read once capture_status reports ready.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::StopCapture),
      .result = &ack(),
      .handler = without_checks<NoParams, Ack>(unit_op(&Adapter::stop_capture, "stopped the capture"))}));
  tools.push_back(make_tool(ToolDescriptor<NoParams, CaptureStatusResult>{
      .name = "capture_status",
      .description = "Where the capture has got to: the phase, whether the application is ready for another "
                     "command, whether the trigger has fired, and how far through it is.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::CaptureStatus),
      .result = &capture_status_result(),
      .handler = without_checks<NoParams, CaptureStatusResult>(capture_status)}));
  tools.push_back(make_tool(ToolDescriptor<QueryTransactionsParams, TransactionsResult>{
      .name = "query_transactions",
      .description = "A page of decoded transactions from the open capture, with column headers. Reads the "
                     "Exerciser or Logic Analyzer report, detecting which page is open unless told. Filters are "
                     "ANDed, one per column, each a case-insensitive substring, and are matched against the whole "
                     "report rather than one page, so `offset` counts matches and `total_matched` says how many "
                     "there are. Page size is capped by the server.",
      .unsafe_to_repeat = !repeat_safe(InstrumentOperation::QueryTransactions),
      .params = &query_transactions_params(),
      .result = &transactions_result(),
      .handler = prepare_query}));
  return tools;
}

// How each tool is shown to a host that decides from hints whether to list it or ask first.
// Destructive: it throws away what the application holds (pages, a capture's data) or replaces
// a file. Whether a repeat is harmless is the tool's own `unsafe_to_repeat`, not restated here.
struct ToolPresentation {
  std::string_view name;
  std::string_view title;
  bool read_only;
  bool destructive;
};

constexpr std::array<ToolPresentation, 10> PRESENTATIONS{{
    {"list_devices", "List devices", true, false},
    {"open_capture", "Open capture", false, false},
    {"export_waveform_image", "Export waveform image", false, true},
    {"close_capture", "Close capture", false, true},
    {"wait_for_capture", "Wait for capture", false, false},
    {"export_report", "Export report", false, true},
    {"start_capture", "Start capture", false, true},
    {"stop_capture", "Stop capture", false, true},
    {"capture_status", "Capture status", true, false},
    {"query_transactions", "Query transactions", true, false},
}};

// The calls that can outlast a client's patience: a wait of up to ten minutes, and the
// opening, writing and reading of reports, which grow with the capture.
constexpr std::array<std::string_view, 4> TASK_TOOLS{"wait_for_capture", "open_capture", "export_report",
                                                     "query_transactions"};

[[noreturn]] void broken_catalogue(const std::string& reason) {
  // The tools above are fixed at compile time; a refusal is a fault of this file.
  std::fprintf(stderr, "the tool catalogue is broken: %s\n", reason.c_str());
  std::abort();
}

std::vector<Tool> with_hints(std::vector<Tool> tools) {
  for (Tool& tool : tools) {
    const auto shown = std::ranges::find(PRESENTATIONS, tool.name, &ToolPresentation::name);
    if (shown == PRESENTATIONS.end()) broken_catalogue("the tool " + std::string(tool.name) + " has no hints");
    tool.title = shown->title;
    // Every hint is given, true or false: hosts read a missing one differently. The tools
    // reach one local application, never the open world.
    tool.annotations = {{"readOnlyHint", shown->read_only},
                        {"destructiveHint", shown->destructive},
                        {"idempotentHint", !tool.unsafe_to_repeat},
                        {"openWorldHint", false}};
  }
  return tools;
}

std::vector<Tool> as_tasks(std::vector<Tool> tools) {
  for (std::string_view name : TASK_TOOLS) {
    const auto tool = std::ranges::find(tools, name, &Tool::name);
    if (tool == tools.end()) broken_catalogue("the task tool " + std::string(name) + " is not registered");
    tool->runs_as_task = true;
  }
  return tools;
}

json strip_root_annotations(json schema) {
  schema.erase("title");
  schema.erase("description");
  return schema;
}

Catalogue built_or_abort(std::vector<Tool> tools) {
  auto built = Catalogue::build(std::move(tools));
  if (!built) broken_catalogue(built.error());
  return std::move(*built);
}

}  // namespace

const std::string_view INSTRUCTIONS =
    "Drives one running Corva logic analyzer application over Brisel. The underlying library holds a single "
    "connection and cannot run commands concurrently, so calls are serialised. Errors carry a data object with "
    "`kind` and `retryable`; `retryable: true` means wait and send the identical call again. `retryable: false` "
    "on a timeout is not a plain failure: the command reached the application and may have run, so check the "
    "current state -- with capture_status or query_transactions -- before deciding what to do. Sending it again "
    "could apply it twice.";

namespace detail {

json input_schema_of(const RecordShape* params) {
  if (!params) return {{"type", "object"}, {"properties", json::object()}};
  return strip_root_annotations(record_schema(*params));
}

json output_schema_of(const RecordShape& result) { return strip_root_annotations(record_schema(result)); }

ProtocolError undecodable(const std::string& reason) {
  return plain_error(rpc_code::INVALID_PARAMS, "failed to deserialize parameters: " + reason);
}

}  // namespace detail

std::expected<WaitOutcome, CoreError> wait_with_progress(Connection& connection, std::chrono::nanoseconds longest,
                                                         const ProgressFn& progress) {
  // The wait only reads, so a cancelled one ends at its next pause rather than holding the
  // engine until it runs out; the poll in flight is answered first.
  WaitPauseFn pause;
  if (CallCancellation* cancellation = connection.cancellation)
    pause = [cancellation](std::chrono::nanoseconds interval) { return cancellation->pause(interval); };
  if (!progress) return connection.adapter.wait_for_capture(longest, {}, pause);
  // The wait itself only asks whether the application is idle; the phase it is in costs one
  // more question, asked only for a step that is sent (at most one a second).
  const StateReader read_state = [&]() -> std::optional<std::string> {
    auto state = connection.adapter.session().command("*LA:CAPTURE:STATUS?");
    if (!state || !*state) return std::nullopt;
    return std::move(**state);
  };
  return connection.adapter.wait_for_capture(
      longest, [&](const WaitPoll& poll) { progress(poll.polls, read_state); }, pause);
}

Catalogue::Catalogue(ToolHints hints, TaskSupport tasks) {
  std::vector<Tool> tools = standard_tools();
  if (hints == ToolHints::On) tools = with_hints(std::move(tools));
  if (tasks == TaskSupport::On) tools = as_tasks(std::move(tools));
  *this = built_or_abort(std::move(tools));
}

std::expected<Catalogue, std::string> Catalogue::build(std::vector<Tool> tools) {
  std::set<std::string_view> names;
  for (const Tool& tool : tools) {
    if (!names.insert(tool.name).second)
      return std::unexpected("the tool name " + std::string(tool.name) + " is registered twice");
    if (tool.input_schema.value("type", json()) != "object")
      return std::unexpected("the input schema of " + std::string(tool.name) + " is not an object schema");
  }
  return Catalogue(std::move(tools));
}

Catalogue::Catalogue(std::vector<Tool> tools) : tools_(std::move(tools)) {
  std::vector<const Tool*> sorted;
  for (const Tool& tool : tools_) sorted.push_back(&tool);
  std::sort(sorted.begin(), sorted.end(), [](const Tool* a, const Tool* b) { return a->name < b->name; });
  json list = json::array();
  json task_list = json::array();
  for (const Tool* tool : sorted) {
    json entry = {{"description", tool->description},
                  {"inputSchema", tool->input_schema},
                  {"name", tool->name},
                  {"outputSchema", tool->output_schema}};
    if (!tool->title.empty()) entry["title"] = tool->title;
    if (!tool->annotations.is_null()) entry["annotations"] = tool->annotations;
    if (!tool->execution.is_null()) entry["execution"] = tool->execution;
    list.push_back(entry);
    if (tool->runs_as_task) {
      offers_tasks_ = true;
      entry["execution"]["taskSupport"] = "optional";
    }
    task_list.push_back(std::move(entry));
  }
  listing_ = {{"tools", std::move(list)}};
  task_listing_ = {{"tools", std::move(task_list)}};
}

const Tool* Catalogue::find(std::string_view name) const {
  for (const Tool& tool : tools_)
    if (tool.name == name) return &tool;
  return nullptr;
}

}  // namespace brisel::mcp

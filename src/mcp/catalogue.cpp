// The tool table: each tool's description, records, checks before the lock and core operation.
#include "mcp/catalogue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/commands.h"
#include "mcp/json_text.h"
#include "mcp/records.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

constexpr std::uint64_t kLongestWaitSeconds = 600;

json ack_result(std::string detail) { return {{"detail", std::move(detail)}, {"ok", true}}; }

std::optional<ReportSource> source_of(const json& value) {
  if (value.is_null()) return std::nullopt;
  return parse_report_source(value.get<std::string>());
}

// An operation that needs no check before the lock.
Prepare direct(Operation op, bool unsafe_to_repeat) {
  return [op = std::move(op), unsafe_to_repeat](const json&, const ProgressFn&)
             -> std::expected<PreparedCall, ProtocolError> { return PreparedCall{op, unsafe_to_repeat}; };
}

json status_fields(const CaptureStatus& status) {
  return {{"progress_percent", finite_or_null(status.progress_percent)},
          {"ready", status.ready},
          {"state", status.state},
          {"triggered", status.triggered}};
}

std::expected<PreparedCall, ProtocolError> prepare_open_capture(const json& args, const ProgressFn&) {
  std::string path = args["path"].get<std::string>();
  // Refuse an unusable path now, without the lock and without sending anything.
  if (auto command = open_capture_command(path); !command) return std::unexpected(to_protocol_error(command.error(), false));
  return PreparedCall{[path](Connection& c) -> std::expected<json, CoreError> {
                        if (auto done = c.adapter.open_capture(path); !done) return std::unexpected(done.error());
                        return ack_result("opened " + path);
                      },
                      true};
}

std::expected<PreparedCall, ProtocolError> prepare_waveform_image(const json& args, const ProgressFn&) {
  std::string path = args["path"].get<std::string>();
  if (auto command = waveform_image_command(path); !command)
    return std::unexpected(to_protocol_error(command.error(), false));
  return PreparedCall{[path](Connection& c) -> std::expected<json, CoreError> {
                        if (auto done = c.adapter.export_waveform_image(path); !done)
                          return std::unexpected(done.error());
                        return ack_result("wrote a waveform image to " + path);
                      },
                      false};
}

std::expected<PreparedCall, ProtocolError> prepare_close_capture(const json& args, const ProgressFn&) {
  bool all = args["scope"].get<std::string>() == "all";
  return PreparedCall{[all](Connection& c) -> std::expected<json, CoreError> {
                        if (auto done = c.adapter.close_capture(all); !done) return std::unexpected(done.error());
                        return ack_result(all ? "closed every page" : "closed the current page");
                      },
                      true};
}

std::expected<PreparedCall, ProtocolError> prepare_wait(const json& args, const ProgressFn& progress) {
  std::uint64_t seconds = std::min(args["timeout_seconds"].get<std::uint64_t>(), kLongestWaitSeconds);
  auto longest = std::chrono::seconds(seconds);
  return PreparedCall{[longest, progress](Connection& c) -> std::expected<json, CoreError> {
                        auto outcome = wait_with_progress(c, longest, progress);
                        if (!outcome) return std::unexpected(outcome.error());
                        json result = status_fields(outcome->status);
                        result.erase("ready");
                        result["settled"] = outcome->settled;
                        result["polls"] = outcome->polls;
                        result["waited_seconds"] =
                            finite_or_null(std::chrono::duration<double>(outcome->waited).count());
                        return result;
                      },
                      false};
}

std::expected<PreparedCall, ProtocolError> prepare_query(const json& args, const ProgressFn&) {
  TransactionQuery query;
  query.offset = args["offset"].get<std::uint64_t>();
  query.limit = args["limit"].get<std::uint64_t>();
  query.transactions_only = args["transactions_only"].get<bool>();
  query.source = source_of(args["source"]);
  for (const json& filter : args["filters"]) {
    RowFilter row_filter;
    if (!filter["column"].is_null()) row_filter.column = filter["column"].get<std::string>();
    row_filter.contains = filter["contains"].get<std::string>();
    query.filters.push_back(std::move(row_filter));
  }
  return PreparedCall{[query = std::move(query)](Connection& c) -> std::expected<json, CoreError> {
                        auto page = c.adapter.query_transactions(query);
                        if (!page) return std::unexpected(page.error());
                        return json{{"filtered", page->filtered},
                                    {"headers", page->headers},
                                    {"marker_rows", page->marker_rows},
                                    {"max_rows_per_page", MAX_PAGE_ROWS},
                                    {"offset", page->offset},
                                    {"rows", table_json(std::move(page->rows))},
                                    {"source", report_source_name(page->source)},
                                    {"total_matched", page->total_matched},
                                    {"total_rows", page->total_rows},
                                    {"unreadable_rows", page->unreadable_rows}};
                      },
                      false};
}

std::expected<PreparedCall, ProtocolError> prepare_export(const json& args, const ProgressFn&) {
  ExportRequest request;
  request.path = args["path"].get<std::string>();
  request.source = source_of(args["source"]);
  request.include_timestamp = args["include_timestamp"].get<bool>();
  request.timestamp_in_seconds = args["timestamp_in_seconds"].get<bool>();
  request.include_header = args["include_header"].get<bool>();
  return PreparedCall{[request = std::move(request)](Connection& c) -> std::expected<json, CoreError> {
                        auto outcome = c.adapter.export_report(request);
                        if (!outcome) return std::unexpected(outcome.error());
                        // The path as the agent gave it, whatever the core did with it.
                        return json{{"path", request.path},
                                    {"rows", outcome->rows},
                                    {"source", report_source_name(outcome->source)}};
                      },
                      false};
}

Operation unit_op(std::expected<void, CoreError> (Adapter::*member)(), std::string detail) {
  return [member, detail = std::move(detail)](Connection& c) -> std::expected<json, CoreError> {
    if (auto done = (c.adapter.*member)(); !done) return std::unexpected(done.error());
    return ack_result(detail);
  };
}

std::vector<Tool> build_tools() {
  using namespace records;
  std::vector<Tool> tools;
  tools.push_back({"list_devices",
                   "The instrument this server is connected to. Always one entry: the client library binds a "
                   "single application instance.",
                   nullptr, &devices_result(),
                   direct(
                       [](Connection& c) -> std::expected<json, CoreError> {
                         auto devices = c.adapter.list_devices();
                         if (!devices) return std::unexpected(devices.error());
                         return json{{"devices", *devices}};
                       },
                       false),
                   {}, {}});
  tools.push_back({"open_capture", "Open a saved capture file in the application.", &open_capture_params(), &ack(),
                   prepare_open_capture, {}, {}});
  tools.push_back({"export_waveform_image",
                   "Screenshot the waveform area to an image file on the application's host. Give a file path "
                   "whose extension chooses the format, such as .png, not a directory.",
                   &export_waveform_image_params(), &ack(), prepare_waveform_image, {}, {}});
  tools.push_back({"close_capture",
                   "Discard open pages. The application caps how many it holds, so open_capture fails until one "
                   "is closed. This throws away the pages it closes.",
                   &close_capture_params(), &ack(), prepare_close_capture, {}, {}});
  tools.push_back({"wait_for_capture",
                   "Block until the application goes idle, or until the timeout. Use this between stop_capture "
                   "and reading or exporting a report: the analysis that follows a capture takes time, and a "
                   "report read during it is incomplete. A wait that runs out is not an error -- check `settled` "
                   "and `state`, then wait again if it is still working.",
                   &wait_for_capture_params(), &wait_for_capture_result(), prepare_wait, {}, {}});
  tools.push_back({"export_report",
                   "Write the whole open report to a file on the application's host, as CSV or text. Use this "
                   "for a log someone keeps; use query_transactions to read rows back here. The whole report "
                   "only: the application drops the end of a row range, so a partial export cannot be trusted. "
                   "Returns once the command is accepted; the write may still be running, so call "
                   "wait_for_capture if you need the file to exist before going on.",
                   &export_report_params(), &export_report_result(), prepare_export, {}, {}});
  tools.push_back({"start_capture",
                   "Begin a capture using the settings the application already holds. Nothing is configured "
                   "here: load a capture file that carries the settings first. Returns as soon as the capture "
                   "starts, so poll capture_status for the rest.",
                   nullptr, &ack(), direct(unit_op(&Adapter::start_capture, "started a capture"), true), {}, {}});
  tools.push_back({"stop_capture",
                   "End the capture in progress. The application then analyses what it caught, which "
                   "query_transactions can read once capture_status reports ready.",
                   nullptr, &ack(), direct(unit_op(&Adapter::stop_capture, "stopped the capture"), true), {}, {}});
  tools.push_back({"capture_status",
                   "Where the capture has got to: the phase, whether the application is ready for another "
                   "command, whether the trigger has fired, and how far through it is.",
                   nullptr, &capture_status_result(),
                   direct(
                       [](Connection& c) -> std::expected<json, CoreError> {
                         auto status = c.adapter.capture_status();
                         if (!status) return std::unexpected(status.error());
                         return status_fields(*status);
                       },
                       false),
                   {}, {}});
  tools.push_back({"query_transactions",
                   "A page of decoded transactions from the open capture, with column headers. Reads the "
                   "Exerciser or Logic Analyzer report, detecting which page is open unless told. Filters are "
                   "ANDed, one per column, each a case-insensitive substring, and are matched against the whole "
                   "report rather than one page, so `offset` counts matches and `total_matched` says how many "
                   "there are. Page size is capped by the server.",
                   &query_transactions_params(), &transactions_result(), prepare_query, {}, {}});
  return tools;
}

json strip_root_annotations(json schema) {
  schema.erase("title");
  schema.erase("description");
  return schema;
}

}  // namespace

const std::string_view kInstructions =
    "Drives one running Corva logic analyzer application over Brisel. The underlying library holds a single "
    "connection and cannot run commands concurrently, so calls are serialised. Errors carry a data object with "
    "`kind` and `retryable`; `retryable: true` means wait and send the identical call again. `retryable: false` "
    "on a timeout is not a plain failure: the command reached the application and may have run, so check the "
    "current state -- with capture_status or query_transactions -- before deciding what to do. Sending it again "
    "could apply it twice.";

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
json finite_or_null(const std::optional<double>& value) { return value ? finite_or_null(*value) : json(nullptr); }

std::expected<WaitOutcome, CoreError> wait_with_progress(Connection& connection, std::chrono::nanoseconds longest,
                                                         const ProgressFn& progress) {
  if (!progress) return connection.adapter.wait_for_capture(longest);
  // Every sleep of the wait follows a poll, so the sleeps count the polls answered so far.
  std::uint32_t polls = 0;
  // The wait itself only asks whether the application is idle; the phase it is in costs one
  // more question, asked only for a step that is sent (at most one a second).
  const StateReader read_state = [&]() -> std::optional<std::string> {
    auto state = connection.adapter.session().command("*LA:CAPTURE:STATUS?");
    if (!state || !*state) return std::nullopt;
    return std::move(**state);
  };
  connection.clock.set_before_sleep([&] { progress(++polls, read_state); });
  struct Unhook {
    HookedWaitClock& clock;
    ~Unhook() { clock.set_before_sleep(nullptr); }
  } unhook{connection.clock};
  return connection.adapter.wait_for_capture(longest);
}

Catalogue::Catalogue() : tools_(build_tools()) {
  for (Tool& tool : tools_) {
    if (tool.params) {
      tool.input_schema = strip_root_annotations(record_schema(*tool.params));
    } else {
      tool.input_schema = {{"type", "object"}, {"properties", json::object()}};
    }
    if (tool.input_schema.value("type", json()) != "object") {
      // A record that is not an object cannot be an input schema; never true of the records above.
      std::fprintf(stderr, "the input schema of %s is not an object schema\n", std::string(tool.name).c_str());
      std::abort();
    }
    tool.output_schema = strip_root_annotations(record_schema(*tool.result));
  }
  std::vector<const Tool*> sorted;
  for (const Tool& tool : tools_) sorted.push_back(&tool);
  std::sort(sorted.begin(), sorted.end(), [](const Tool* a, const Tool* b) { return a->name < b->name; });
  json list = json::array();
  for (const Tool* tool : sorted)
    list.push_back({{"description", tool->description},
                    {"inputSchema", tool->input_schema},
                    {"name", tool->name},
                    {"outputSchema", tool->output_schema}});
  listing_ = {{"tools", std::move(list)}};
}

const Tool* Catalogue::find(std::string_view name) const {
  for (const Tool& tool : tools_)
    if (tool.name == name) return &tool;
  return nullptr;
}

}  // namespace brisel::mcp

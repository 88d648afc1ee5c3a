// The two revisions' task shapes. Times are UTC; every count of time is whole milliseconds.
#include "mcp/task_wire.h"

#include <cmath>
#include <cstdio>

#include "mcp/json_text.h"

namespace brisel::mcp::task_wire {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

ProtocolError invalid_params(std::string detail) {
  return plain_error(rpc_code::INVALID_PARAMS, "Invalid params: " + std::move(detail));
}

// The fields both revisions share; the TTL and poll interval are named by each.
json common_fields(const TaskView& view) {
  json task = {{"taskId", view.id},
               {"status", task_status_name(view.status)},
               {"createdAt", iso_time(view.created_at)},
               {"lastUpdatedAt", iso_time(view.last_updated_at)}};
  // An empty message means there is none, so the member is left out instead of being sent as "".
  if (!view.status_message.empty()) task["statusMessage"] = view.status_message;
  return task;
}

}  // namespace

std::string iso_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 as well:
  // one millisecond before the epoch gives 1969-12-31T23:59:59.999Z, where truncation would pick
  // the wrong day.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<milliseconds>(when - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::expected<std::string, ProtocolError> task_id_of(const json& params) {
  const auto id = params.find("taskId");
  if (id == params.end()) return std::unexpected(invalid_params("taskId is missing"));
  if (!id->is_string()) return std::unexpected(invalid_params("taskId must be a string"));
  return id->get<std::string>();
}

namespace core {

json capability() {
  return {{"cancel", json::object()}, {"list", json::object()}, {"requests", {{"tools", {{"call", json::object()}}}}}};
}

// An absent or null ttl gives an empty optional inside a success, which TaskStore::create reads as
// its default. A ttl of 0 is a real request and is passed on as 0.
std::expected<std::optional<milliseconds>, ProtocolError> requested_ttl(const json& task) {
  if (!task.is_object()) return std::unexpected(invalid_params("task must be an object"));
  const auto ttl = task.find("ttl");
  if (ttl == task.end() || ttl->is_null()) return std::optional<milliseconds>();
  if (!ttl->is_number() || ttl->get<double>() < 0 || !std::isfinite(ttl->get<double>()))
    return std::unexpected(invalid_params("task.ttl must be a number of milliseconds, 0 or more"));
  // Far beyond any limit: the store keeps it within its own.
  const double asked = std::min(ttl->get<double>(), 1e15);
  return std::optional<milliseconds>(milliseconds(static_cast<std::int64_t>(asked)));
}

json task(const TaskView& view) {
  json task = common_fields(view);
  task["ttl"] = view.ttl.count();
  task["pollInterval"] = view.poll_interval.count();
  return task;
}

json create_result(const TaskView& view) { return {{"task", task(view)}}; }

json list_result(const TaskStore::Page& page) {
  json tasks = json::array();
  for (const TaskView& view : page.tasks) tasks.push_back(task(view));
  json result = {{"tasks", std::move(tasks)}};
  // nextCursor appears only when more tasks follow; its absence tells the client that the listing
  // is complete.
  if (page.next_cursor) result["nextCursor"] = *page.next_cursor;
  return result;
}

// Splices text instead of parsing the result again. With task id "t", {"rows":1} becomes
// {"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"t"}},"rows":1}. The result must be
// the compact text of an object and have no "_meta" of its own, or the key would appear twice.
std::string related_result(std::string_view result, const std::string& task_id) {
  // The call's result is an object whose keys sort after "_meta"; its text is kept as it is.
  std::string out = R"({"_meta":)";
  out += dump_json(json{{"io.modelcontextprotocol/related-task", {{"taskId", task_id}}}});
  // An empty object, "{}", has no member to separate, so a comma there would make the JSON
  // invalid.
  if (result.size() > 2) out += ',';
  // Drops the result's opening brace, which out already has; its closing brace ends the new
  // object.
  out.append(result.substr(1));
  return out;
}

ProtocolError no_outcome(const EndedTask& ended) {
  // Tested first because an expired task also has the status Cancelled; only the flag tells them
  // apart. The wording matches what TaskStore::find says of an expired id.
  if (ended.expired) return plain_error(rpc_code::INVALID_PARAMS, "Failed to retrieve task: Task has expired");
  return plain_error(rpc_code::INVALID_PARAMS, "Failed to retrieve task result: the task was cancelled");
}

ProtocolError cancel_refused(TaskStatus status) {
  return plain_error(rpc_code::INVALID_PARAMS,
                     "Cannot cancel task: already in terminal status '" + std::string(task_status_name(status)) + "'");
}

ProtocolError not_a_task_tool(std::string_view tool) {
  return plain_error(rpc_code::METHOD_NOT_FOUND,
                     "Method not found: the tool " + std::string(tool) + " does not run as a task");
}

}  // namespace core

namespace extension {
namespace {

json task(const TaskView& view) {
  json task = common_fields(view);
  task["ttlMs"] = view.ttl.count();
  task["pollIntervalMs"] = view.poll_interval.count();
  return task;
}

}  // namespace

// Each level is checked to be an object before it is searched, so a malformed envelope counts as
// not declared. Only the presence of the key matters; its value is not looked at.
bool declared(const json& params) {
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return false;
  const auto capabilities = meta->find("io.modelcontextprotocol/clientCapabilities");
  if (capabilities == meta->end() || !capabilities->is_object()) return false;
  const auto extensions = capabilities->find("extensions");
  return extensions != capabilities->end() && extensions->is_object() && extensions->contains(ID);
}

ProtocolError missing_capability() {
  ProtocolError error = plain_error(MISSING_REQUIRED_CLIENT_CAPABILITY,
                                    "Missing required client capability: declare the extension " + std::string(ID) +
                                        " in the request's client capabilities to use tasks");
  // The data repeats the nesting that declared looks for under the client capabilities, so a
  // client can see exactly what to add.
  error.data = json{{"requiredCapabilities", {{"extensions", {{ID, json::object()}}}}}};
  return error;
}

// The task's fields lie flat beside resultType here, whereas the core revision nests them under
// "task".
json create_result(const TaskView& view) {
  json result = task(view);
  result["resultType"] = "task";
  return result;
}

// Gives one of three forms: the task alone while it works or when it was cancelled, the task with
// "error" when the call failed, or the task with "result" when it completed.
std::string get_result(const EndedTask& ended, void (*shape)(json&)) {
  json result = task(ended.view);
  // Must run before the object becomes text, since shape works on JSON and the outcome is later
  // appended to the text.
  shape(result);
  if (!ended.outcome) return dump_json(result);
  // The pointer was tested above; this tests the expected it points to, which holds either the
  // result text or the error.
  if (!*ended.outcome) {
    result["error"] = ended.outcome->error().to_json();
    return dump_json(result);
  }
  // The call's result is JSON text already; it goes in as it is, after the task's fields.
  const std::string& outcome = **ended.outcome;
  std::string text = dump_json(result);
  // Removes the closing brace so that another member can follow: {"status":"completed"} grows into
  // {"status":"completed","result":{...}}. The leading comma is right because the task's fields
  // are always there. The outcome must itself be valid JSON, as nothing checks it here.
  text.pop_back();
  text.reserve(text.size() + outcome.size() + 16);  // one allocation for a text that may be a whole page
  text += R"(,"result":)";
  text += outcome;
  text += '}';
  return text;
}

}  // namespace extension
}  // namespace brisel::mcp::task_wire

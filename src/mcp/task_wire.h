// Tasks as each revision puts them on the wire: in the core of 2025-11-25 (`ttl`,
// `pollInterval`, tasks/result and tasks/list) and as the extension io.modelcontextprotocol/tasks
// of the stateless revision (`ttlMs`, `pollIntervalMs`, `resultType: "task"`, the outcome
// carried by tasks/get). The store behind both is task_store.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/mcp_error.h"
#include "mcp/task_store.h"

namespace brisel::mcp::task_wire {

/// An instant as ISO 8601 in UTC, to the millisecond: 2027-01-05T03:15:01.123Z.
std::string iso_time(std::chrono::system_clock::time_point when);

/// What a `taskId` parameter names, or the refusal of a missing or non-string one.
std::expected<std::string, ProtocolError> task_id_of(const nlohmann::json& params);

/// The revision whose core has tasks; a session that agreed on another has none.
inline constexpr std::string_view CORE_REVISION = "2025-11-25";

namespace core {

/// The tasks capability of the answer to initialize: list, cancel and task-augmented tools/call.
nlohmann::json capability();
/// The TTL a task-augmented call asks for (none: the server's default), from its `task`
/// parameter; refused when it is not an object or its ttl not a number of milliseconds.
std::expected<std::optional<std::chrono::milliseconds>, ProtocolError> requested_ttl(const nlohmann::json& task);
/// A Task object.
nlohmann::json task(const TaskView& view);
/// The answer to a task-augmented call: {"task": Task}.
nlohmann::json create_result(const TaskView& view);
/// A tasks/list page.
nlohmann::json list_result(const TaskStore::Page& page);
/// The result a tasks/result answer carries: the call's own, tagged with its task.
std::string related_result(std::string_view result, const std::string& task_id);
/// The refusal of tasks/result for a task that has no outcome: cancelled, or out of time.
ProtocolError no_outcome(const EndedTask& ended);
/// The refusal of tasks/cancel for a task that has ended.
ProtocolError cancel_refused(TaskStatus status);
/// The refusal of a task-augmented call to a tool that does not run as a task.
ProtocolError not_a_task_tool(std::string_view tool);

}  // namespace core

namespace extension {

inline constexpr std::string_view ID = "io.modelcontextprotocol/tasks";
inline constexpr std::int32_t MISSING_REQUIRED_CLIENT_CAPABILITY = -32021;

/// True when the request's per-request capabilities declare the extension.
bool declared(const nlohmann::json& params);
/// The refusal of a tasks method from a client that did not declare the extension.
ProtocolError missing_capability();
/// The answer to a call made a task, before the revision's own shaping: resultType "task".
nlohmann::json create_result(const TaskView& view);
/// The tasks/get answer, shaped for the revision: the task and, once it has ended, its result
/// or error. `shape` adds what every result of the revision carries.
std::string get_result(const EndedTask& ended, void (*shape)(nlohmann::json&));

}  // namespace extension
}  // namespace brisel::mcp::task_wire

// The stateless revision 2026-07-28 beside the initialize handshake: the per-request `_meta`
// envelope, server/discover and what this revision adds around a result. The catalogue, the
// handlers and the error mapping are the same for both eras; only this wrapping differs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/mcp_error.h"

namespace brisel::mcp {

/// How a request reached us: after an initialize handshake, or standing alone with its envelope.
enum class Era { Initialize, Stateless };

namespace stateless {

inline constexpr std::string_view REVISION = "2026-07-28";

inline constexpr std::string_view PROTOCOL_VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view CLIENT_CAPABILITIES_KEY = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view CLIENT_INFO_KEY = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view LOG_LEVEL_KEY = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view SERVER_INFO_KEY = "io.modelcontextprotocol/serverInfo";

inline constexpr std::int32_t UNSUPPORTED_PROTOCOL_VERSION = -32022;

/// Every revision we serve, newest first: this one per request, the older ones through
/// initialize. server/discover and the unsupported-version error both name this list.
inline constexpr std::array<std::string_view, 5> SUPPORTED_VERSIONS = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                                       "2025-03-26", "2024-11-05"};

/// The requests this server answers in this revision. It has no initialize, ping or
/// logging/setLevel, and we offer nothing but tools; a method added to the dispatcher for
/// this revision is added here too.
inline constexpr std::array<std::string_view, 3> METHODS = {"server/discover", "tools/call", "tools/list"};
/// The requests of the tasks extension, served beside METHODS where tasks are offered.
inline constexpr std::array<std::string_view, 3> TASK_METHODS = {"tasks/cancel", "tasks/get", "tasks/update"};
/// True for a method of METHODS, or of TASK_METHODS when `tasks` are offered.
bool serves(std::string_view method, bool tasks = false);

/// True when a request speaks this revision: it names server/discover, or its `_meta`
/// carries a protocol version. Such a request never needs an initialize first.
bool speaks_stateless(std::string_view method, const nlohmann::json& params);

/// The protocol version that a request's `_meta` names, if it names one (of any JSON type).
const nlohmann::json* named_version(const nlohmann::json& params);

/// The refusal of a request, in a session begun with `initialize` on `agreed`, whose `_meta`
/// names `requested`: another revision of the handshake era.
ProtocolError session_version_mismatch(const std::string& requested, const std::string& agreed);

/// Checks the envelope of a stateless request: the error to answer when it does not hold.
/// A malformed envelope is invalid params; a version we do not serve this way is -32022.
std::optional<ProtocolError> check_envelope(const nlohmann::json& params);

/// Adds what every result of this revision carries: its type and the server's identity.
void shape_result(nlohmann::json& result);
/// Adds the cache hints that tools/list and server/discover must carry.
void add_cache_hints(nlohmann::json& result);

/// The server/discover result, before shape_result; `tasks` declares the tasks extension.
nlohmann::json discover_result(bool tasks = false);

/// The `"_meta":{...},` member, as text, that opens every tool-call result of this revision.
const std::string& result_meta_member();

}  // namespace stateless
}  // namespace brisel::mcp

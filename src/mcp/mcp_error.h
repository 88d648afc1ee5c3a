// Turns core errors (and the server's own failures) into JSON-RPC error responses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace brisel::mcp {

/// JSON-RPC 2.0 error codes the server uses.
namespace rpc_code {
inline constexpr std::int32_t PARSE_ERROR = -32700;
inline constexpr std::int32_t INVALID_REQUEST = -32600;
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int32_t INVALID_PARAMS = -32602;
inline constexpr std::int32_t INTERNAL_ERROR = -32603;
}  // namespace rpc_code

/// The error half of a JSON-RPC response. `data` is present for every core error and
/// absent for the server's own failures.
struct ProtocolError {
  std::int32_t code = rpc_code::INTERNAL_ERROR;
  std::string message;
  std::optional<nlohmann::json> data;

  /// {"code", "message"[, "data"]}, as placed under "error".
  nlohmann::json to_json() const;
};

/// The one place that interprets core errors for the agent. `unsafe_to_repeat` only
/// matters for a timeout: true marks a command that may already have run.
ProtocolError to_protocol_error(const CoreError& error, bool unsafe_to_repeat);

/// A failure of the server itself, without a data object.
ProtocolError plain_error(std::int32_t code, std::string message);
/// The refusal of a request that is not one: "Invalid request: " and why.
ProtocolError invalid_request(std::string detail);

}  // namespace brisel::mcp

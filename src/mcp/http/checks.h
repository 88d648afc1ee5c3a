// The checks every request passes before its body is read as MCP: pure functions of the
// request's header fields, so they are tested and fuzzed without sockets.
//
// Refusals, in the order they are checked:
//   No Host field, or more than one: 400. A Transfer-Encoding other than chunked: 501 (the body's
//     end cannot be found, so the connection closes).
//   Host not naming the bound address (or, on loopback, localhost/127.0.0.1/[::1]) with the
//     bound port: 421 Misdirected Request. A wildcard bind (0.0.0.0, ::) accepts any host name,
//     the token guarding it.
//   Origin present and not the bound host's own (http or https, the bound port) nor one given
//     with --allow-origin: 403. A request without Origin is not from a browser page and passes.
//   Token set and no `Authorization: Bearer <token>` matching it: 401 with WWW-Authenticate.
//   A path other than /mcp: 404. A method other than POST and DELETE: 405 with `Allow`.
//   For POST: Content-Type not application/json: 415. Accept that allows neither JSON nor an
//     event stream: 406. An Expect other than 100-continue: 417.
// A CORS preflight (OPTIONS with Access-Control-Request-Method) from an allowed origin is
// answered after the Host and Origin checks, without the token: browsers send none with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/http/settings.h"

namespace brisel::mcp::http {

/// The header fields the checks read; absent fields are empty optionals.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  bool repeated_host = false;  ///< more than one Host field came
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> protocol_version;  ///< MCP-Protocol-Version
  std::optional<std::string> mcp_method;        ///< Mcp-Method
  std::optional<std::string> mcp_name;          ///< Mcp-Name
  std::optional<std::string> session_id;        ///< Mcp-Session-Id
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> expect;
  std::optional<std::string> preflight_method;   ///< Access-Control-Request-Method
  std::optional<std::string> preflight_headers;  ///< Access-Control-Request-Headers
};

/// An answer that ends the request before MCP sees it.
struct Refusal {
  unsigned status = 400;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     ///< a JSON-RPC error object; empty for a preflight's answer
  bool closes = false;  ///< the request's framing is unknown: no other request can follow it
};

/// What the checks compare against, fixed at start-up.
class Policy {
 public:
  Policy(const HttpSettings& settings, std::uint16_t bound_port);
  const std::optional<std::string>& token() const { return token_; }
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;

 private:
  std::optional<std::string> token_;
  bool any_host_ = false;
  std::vector<std::string> hosts_;    ///< lower-case host:port forms
  std::vector<std::string> origins_;  ///< lower-case scheme://host:port forms
};

/// Equal contents, in a time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

/// True when the media type (before any parameter) is `type`, case-insensitively.
bool media_type_is(std::string_view field, std::string_view type);
/// True when an Accept field allows `type` (exactly, by its main type's wildcard or by */*).
bool accepts(std::string_view accept, std::string_view type);

/// The refusal of a request whose header fields do not pass (or the answer to a CORS
/// preflight), or nothing: check_admission, then check_request.
std::optional<Refusal> check_head(const RequestHead& head, const Policy& policy);
/// The checks up to the token: who may talk to this server at all.
std::optional<Refusal> check_admission(const RequestHead& head, const Policy& policy);
/// The checks after the token: what the endpoint serves.
std::optional<Refusal> check_request(const RequestHead& head);

/// The CORS fields of every answer to a request from an allowed browser origin; none for a
/// request without Origin or from another origin.
std::vector<std::pair<std::string, std::string>> cors_headers(const RequestHead& head, const Policy& policy);

/// A refusal carrying the JSON-RPC error `code` and `message` for request `id`.
Refusal refusal(unsigned status, std::int32_t code, std::string message, const nlohmann::json& id = nullptr);

/// The JSON-RPC code of a header that disagrees with the body it comes with.
inline constexpr std::int32_t HEADER_MISMATCH = -32020;
/// The conventional code for an unknown or missing session.
inline constexpr std::int32_t SESSION_NOT_FOUND = -32001;

/// For a request of the stateless revision: the MCP-Protocol-Version header must name the
/// revision its `_meta` names, Mcp-Method its method and, for a tools/call that names a
/// tool, Mcp-Name that tool.
std::optional<Refusal> check_stateless_headers(const RequestHead& head, const nlohmann::json& id,
                                               std::string_view method, const nlohmann::json& params);

}  // namespace brisel::mcp::http

// Envelope checks and result shapes of the stateless revision.
#include "mcp/stateless_era.h"

#include <algorithm>

#include "mcp/catalogue.h"
#include "mcp/json_text.h"
#include "mcp/server.h"
#include "mcp/task_wire.h"

namespace brisel::mcp::stateless {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 8> LOG_LEVELS = {"debug", "info",     "notice", "warning",
                                                        "error", "critical", "alert",  "emergency"};

// The result never changes during the process, but a client that caches it across a restart
// would miss a new catalogue; so nothing is promised beyond this answer.
constexpr int CACHE_TTL_MS = 0;
constexpr std::string_view CACHE_SCOPE = "private";

ProtocolError invalid_envelope(std::string detail) {
  return plain_error(rpc_code::INVALID_PARAMS, "Invalid params: " + std::move(detail));
}

std::string key_text(std::string_view key) { return "_meta[\"" + std::string(key) + "\"]"; }

json supported_versions() {
  json list = json::array();
  for (std::string_view version : SUPPORTED_VERSIONS) list.push_back(version);
  return list;
}

json server_info() { return {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}; }

bool is_implementation(const json& value) {
  if (!value.is_object()) return false;
  auto name = value.find("name");
  auto version = value.find("version");
  return name != value.end() && name->is_string() && version != value.end() && version->is_string();
}

}  // namespace

bool serves(std::string_view method, bool tasks) {
  return std::ranges::find(METHODS, method) != METHODS.end() ||
         (tasks && std::ranges::find(TASK_METHODS, method) != TASK_METHODS.end());
}

bool speaks_stateless(std::string_view method, const json& params) {
  if (method == "server/discover") return true;
  auto meta = params.find("_meta");
  return meta != params.end() && meta->is_object() && meta->contains(PROTOCOL_VERSION_KEY);
}

const json* named_version(const json& params) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return nullptr;
  auto version = meta->find(PROTOCOL_VERSION_KEY);
  return version == meta->end() ? nullptr : &*version;
}

ProtocolError session_version_mismatch(const std::string& requested, const std::string& agreed) {
  ProtocolError error =
      plain_error(UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version: this session agreed on " + agreed +
                                                    " at initialize, not " + requested);
  // What this session can still be spoken to in: its own revision, and the stateless one.
  error.data = json{{"requested", requested}, {"supported", {REVISION, agreed}}};
  return error;
}

std::optional<ProtocolError> check_envelope(const json& params) {
  auto meta_it = params.find("_meta");
  if (meta_it == params.end())
    return invalid_envelope("the request carries no _meta envelope; this revision needs " +
                            key_text(PROTOCOL_VERSION_KEY) + " and " + key_text(CLIENT_CAPABILITIES_KEY));
  const json& meta = *meta_it;
  if (!meta.is_object()) return invalid_envelope("_meta must be an object");

  // The version first: it decides how the rest of the envelope is read.
  auto version = meta.find(PROTOCOL_VERSION_KEY);
  if (version == meta.end()) return invalid_envelope(key_text(PROTOCOL_VERSION_KEY) + " is missing");
  if (!version->is_string()) return invalid_envelope(key_text(PROTOCOL_VERSION_KEY) + " must be a string");
  const auto& requested = version->get_ref<const std::string&>();
  if (requested != REVISION) {
    // The older revisions are served too, but only after an initialize handshake.
    bool older = std::ranges::find(SUPPORTED_VERSIONS, requested) != SUPPORTED_VERSIONS.end();
    ProtocolError error =
        plain_error(UNSUPPORTED_PROTOCOL_VERSION,
                    older ? "Unsupported protocol version: " + requested + " is served only after an initialize request"
                          : "Unsupported protocol version");
    error.data = json{{"requested", requested}, {"supported", supported_versions()}};
    return error;
  }

  auto capabilities = meta.find(CLIENT_CAPABILITIES_KEY);
  if (capabilities == meta.end()) return invalid_envelope(key_text(CLIENT_CAPABILITIES_KEY) + " is missing");
  if (!capabilities->is_object()) return invalid_envelope(key_text(CLIENT_CAPABILITIES_KEY) + " must be an object");
  if (auto info = meta.find(CLIENT_INFO_KEY); info != meta.end() && !is_implementation(*info))
    return invalid_envelope(key_text(CLIENT_INFO_KEY) + " must be an object with a string name and version");
  if (auto level = meta.find(LOG_LEVEL_KEY);
      level != meta.end() &&
      !(level->is_string() && std::ranges::find(LOG_LEVELS, level->get_ref<const std::string&>()) != LOG_LEVELS.end()))
    return invalid_envelope(key_text(LOG_LEVEL_KEY) + " must be a logging level");
  return std::nullopt;
}

void shape_result(json& result) {
  result["resultType"] = "complete";
  result["_meta"][SERVER_INFO_KEY] = server_info();
}

void add_cache_hints(json& result) {
  result["ttlMs"] = CACHE_TTL_MS;
  result["cacheScope"] = CACHE_SCOPE;
}

json discover_result(bool tasks) {
  json capabilities = {{"tools", json::object()}};
  if (tasks) capabilities["extensions"] = {{task_wire::extension::ID, json::object()}};
  json result = {{"capabilities", std::move(capabilities)},
                 {"instructions", INSTRUCTIONS},
                 {"supportedVersions", supported_versions()}};
  add_cache_hints(result);
  return result;
}

const std::string& result_meta_member() {
  static const std::string member = R"("_meta":)" + dump_json(json{{SERVER_INFO_KEY, server_info()}}) + ",";
  return member;
}

}  // namespace brisel::mcp::stateless

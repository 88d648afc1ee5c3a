// Envelope checks and result shapes of the stateless revision.
#include "mcp/stateless_era.h"

#include <algorithm>

#include "mcp/catalogue.h"
#include "mcp/json_text.h"
#include "mcp/server.h"

namespace brisel::mcp::stateless {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 8> kLogLevels = {"debug",    "info",  "notice", "warning",
                                                        "error",    "critical", "alert", "emergency"};

// The result never changes during the process, but a client that caches it across a restart
// would miss a new catalogue; so nothing is promised beyond this answer.
constexpr int kCacheTtlMs = 0;
constexpr std::string_view kCacheScope = "private";

ProtocolError invalid_envelope(std::string detail) {
  return plain_error(rpc_code::kInvalidParams, "Invalid params: " + std::move(detail));
}

std::string key_text(std::string_view key) { return "_meta[\"" + std::string(key) + "\"]"; }

json supported_versions() {
  json list = json::array();
  for (std::string_view version : kSupportedVersions) list.push_back(version);
  return list;
}

json server_info() { return {{"name", kServerName}, {"version", kServerVersion}}; }

bool is_implementation(const json& value) {
  if (!value.is_object()) return false;
  auto name = value.find("name");
  auto version = value.find("version");
  return name != value.end() && name->is_string() && version != value.end() && version->is_string();
}

}  // namespace

bool speaks_stateless(std::string_view method, const json& params) {
  if (method == "server/discover") return true;
  auto meta = params.find("_meta");
  return meta != params.end() && meta->is_object() && meta->contains(kProtocolVersionKey);
}

std::optional<ProtocolError> check_envelope(const json& params) {
  auto meta_it = params.find("_meta");
  if (meta_it == params.end())
    return invalid_envelope("the request carries no _meta envelope; this revision needs " +
                            key_text(kProtocolVersionKey) + " and " + key_text(kClientCapabilitiesKey));
  const json& meta = *meta_it;
  if (!meta.is_object()) return invalid_envelope("_meta must be an object");

  // The version first: it decides how the rest of the envelope is read.
  auto version = meta.find(kProtocolVersionKey);
  if (version == meta.end()) return invalid_envelope(key_text(kProtocolVersionKey) + " is missing");
  if (!version->is_string()) return invalid_envelope(key_text(kProtocolVersionKey) + " must be a string");
  const auto& requested = version->get_ref<const std::string&>();
  if (requested != kRevision) {
    // The older revisions are served too, but only after an initialize handshake.
    bool older = std::ranges::find(kSupportedVersions, requested) != kSupportedVersions.end();
    ProtocolError error = plain_error(
        kUnsupportedProtocolVersion,
        older ? "Unsupported protocol version: " + requested + " is served only after an initialize request"
              : "Unsupported protocol version");
    error.data = json{{"requested", requested}, {"supported", supported_versions()}};
    return error;
  }

  auto capabilities = meta.find(kClientCapabilitiesKey);
  if (capabilities == meta.end()) return invalid_envelope(key_text(kClientCapabilitiesKey) + " is missing");
  if (!capabilities->is_object()) return invalid_envelope(key_text(kClientCapabilitiesKey) + " must be an object");
  if (auto info = meta.find(kClientInfoKey); info != meta.end() && !is_implementation(*info))
    return invalid_envelope(key_text(kClientInfoKey) + " must be an object with a string name and version");
  if (auto level = meta.find(kLogLevelKey);
      level != meta.end() && !(level->is_string() && std::ranges::find(kLogLevels, level->get_ref<const std::string&>()) !=
                                                         kLogLevels.end()))
    return invalid_envelope(key_text(kLogLevelKey) + " must be a logging level");
  return std::nullopt;
}

void shape_result(json& result) {
  result["resultType"] = "complete";
  result["_meta"][kServerInfoKey] = server_info();
}

void add_cache_hints(json& result) {
  result["ttlMs"] = kCacheTtlMs;
  result["cacheScope"] = kCacheScope;
}

json discover_result() {
  json result = {{"capabilities", {{"tools", json::object()}}},
                 {"instructions", kInstructions},
                 {"supportedVersions", supported_versions()}};
  add_cache_hints(result);
  return result;
}

const std::string& result_meta_member() {
  static const std::string member = R"("_meta":)" + dump_json(json{{kServerInfoKey, server_info()}}) + ",";
  return member;
}

}  // namespace brisel::mcp::stateless

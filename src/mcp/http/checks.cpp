// Header checks of the HTTP transport.
#include "mcp/http/checks.h"

#include <algorithm>
#include <cctype>

#include "mcp/json_text.h"
#include "mcp/mcp_error.h"
#include "mcp/stateless_era.h"

namespace brisel::mcp::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// How a host name appears in a Host or Origin field: IPv6 literals in brackets.
std::string host_form(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return lower(address);
  // Built piece by piece: GCC 12's optimiser warns falsely (-Wrestrict) of "[" + temporary.
  std::string form = "[";
  form += lower(address);
  form += ']';
  return form;
}

}  // namespace

Policy::Policy(const HttpSettings& settings, std::uint16_t bound_port) : token_(settings.token) {
  std::vector<std::string> names;
  if (is_loopback(settings.address)) names = {"localhost", "127.0.0.1", "[::1]"};
  const std::string own = host_form(settings.address);
  if (std::ranges::find(names, own) == names.end()) names.push_back(own);
  any_host_ = is_wildcard(settings.address);
  const std::string port = std::to_string(bound_port);
  for (const std::string& name : names) {
    hosts_.push_back(name + ":" + port);
    origins_.push_back("http://" + name + ":" + port);
    origins_.push_back("https://" + name + ":" + port);
  }
  for (const std::string& origin : settings.allowed_origins) {
    std::string form = lower(origin);
    while (!form.empty() && form.back() == '/') form.pop_back();
    origins_.push_back(std::move(form));
  }
}

bool Policy::host_allowed(std::string_view host) const {
  if (any_host_) return true;
  const std::string form = lower(trim(host));
  return std::ranges::find(hosts_, form) != hosts_.end();
}

bool Policy::origin_allowed(std::string_view origin) const {
  std::string form = lower(trim(origin));
  while (!form.empty() && form.back() == '/') form.pop_back();
  return std::ranges::find(origins_, form) != origins_.end();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Every byte of the longer text is visited, so the time tells only the lengths.
  const std::size_t length = std::max(a.size(), b.size());
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

bool media_type_is(std::string_view field, std::string_view type) {
  return equal_ignoring_case(trim(field.substr(0, field.find(';'))), type);
}

bool accepts(std::string_view accept, std::string_view type) {
  const std::string_view main_type = type.substr(0, type.find('/'));
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::string_view range = trim(item.substr(0, item.find(';')));
    // A weight of zero refuses the type.
    if (const auto q = item.find("q="); q != std::string_view::npos) {
      std::string_view weight = trim(item.substr(q + 2));
      if (!weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos) continue;
    }
    if (range == "*/*" || equal_ignoring_case(range, type)) return true;
    if (range.size() == main_type.size() + 2 && range.ends_with("/*") &&
        equal_ignoring_case(range.substr(0, main_type.size()), main_type))
      return true;
  }
  return false;
}

Refusal refusal(unsigned status, std::int32_t code, std::string message, const nlohmann::json& id) {
  Refusal out;
  out.status = status;
  out.body = dump_json(
      nlohmann::json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}});
  return out;
}

namespace {

// What a browser page may send: the fields the transport reads, and any other of MCP's own.
constexpr std::string_view CORS_ALLOWED_HEADERS =
    "Authorization, Content-Type, Accept, Last-Event-ID, MCP-Protocol-Version, Mcp-Session-Id, Mcp-Method, Mcp-Name";
constexpr std::string_view CORS_ALLOWED_METHODS = "POST, DELETE";
constexpr std::string_view CORS_MAX_AGE_SECONDS = "600";

// True when the comma-separated `list` names `name`, case-insensitively.
bool in_list(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (equal_ignoring_case(trim(list.substr(0, comma)), name)) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

Refusal preflight_answer(const RequestHead& head) {
  Refusal out;
  out.status = 204;
  std::string allowed(CORS_ALLOWED_HEADERS);
  const std::string asked_fields = head.preflight_headers.value_or("");
  std::string_view asked = asked_fields;
  while (!asked.empty()) {
    const auto comma = asked.find(',');
    const std::string_view name = trim(asked.substr(0, comma));
    asked = comma == std::string_view::npos ? std::string_view() : asked.substr(comma + 1);
    if (!in_list(allowed, name) && name.size() > 4 && equal_ignoring_case(name.substr(0, 4), "mcp-")) {
      allowed += ", ";
      allowed += name;
    }
  }
  out.headers.emplace_back("Access-Control-Allow-Methods", std::string(CORS_ALLOWED_METHODS));
  out.headers.emplace_back("Access-Control-Allow-Headers", std::move(allowed));
  out.headers.emplace_back("Access-Control-Max-Age", std::string(CORS_MAX_AGE_SECONDS));
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> cors_headers(const RequestHead& head, const Policy& policy) {
  if (!head.origin || !policy.origin_allowed(*head.origin)) return {};
  return {{"Access-Control-Allow-Origin", std::string(trim(*head.origin))},
          {"Access-Control-Expose-Headers", "Mcp-Session-Id"},
          {"Vary", "Origin"}};
}

std::optional<Refusal> check_head(const RequestHead& head, const Policy& policy) {
  if (auto refused = check_admission(head, policy)) return refused;
  return check_request(head);
}

std::optional<Refusal> check_admission(const RequestHead& head, const Policy& policy) {
  if (!head.host || head.repeated_host)
    return refusal(400, rpc_code::INVALID_REQUEST, "Bad request: exactly one Host header is required");
  if (head.transfer_encoding && !equal_ignoring_case(trim(*head.transfer_encoding), "chunked")) {
    Refusal out = refusal(501, rpc_code::INVALID_REQUEST,
                          "Not implemented: the transfer coding " + *head.transfer_encoding + " is not supported");
    out.closes = true;
    return out;
  }
  if (!policy.host_allowed(*head.host))
    return refusal(421, rpc_code::INVALID_REQUEST, "Misdirected request: the Host header does not name this server");
  if (head.origin && !policy.origin_allowed(*head.origin))
    return refusal(403, rpc_code::INVALID_REQUEST,
                   "Forbidden: requests from origin " + *head.origin + " are not accepted");
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (head.method == "OPTIONS" && head.origin && head.preflight_method) {
    if (path != ENDPOINT_PATH) return refusal(404, rpc_code::INVALID_REQUEST, "Not found: the endpoint is /mcp");
    return preflight_answer(head);
  }
  if (policy.token()) {
    std::optional<std::string_view> given;
    if (head.authorization) {
      std::string_view field = trim(*head.authorization);
      const auto space = field.find(' ');
      if (space != std::string_view::npos && equal_ignoring_case(field.substr(0, space), "Bearer"))
        given = trim(field.substr(space + 1));
    }
    if (!given || !constant_time_equal(*given, *policy.token())) {
      Refusal out =
          refusal(401, rpc_code::INVALID_REQUEST,
                  given ? "Unauthorized: the bearer token is not valid" : "Unauthorized: a bearer token is required");
      out.headers.emplace_back("WWW-Authenticate", given ? R"(Bearer realm="brisel-mcp", error="invalid_token")"
                                                         : R"(Bearer realm="brisel-mcp")");
      return out;
    }
  }
  return std::nullopt;
}

std::optional<Refusal> check_request(const RequestHead& head) {
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (path != ENDPOINT_PATH) return refusal(404, rpc_code::INVALID_REQUEST, "Not found: the endpoint is /mcp");
  if (head.method == "DELETE") return std::nullopt;  // ends a session: no body to check
  if (head.method != "POST") {
    Refusal out = refusal(405, rpc_code::INVALID_REQUEST, "Method not allowed: this endpoint takes POST and DELETE");
    out.headers.emplace_back("Allow", "POST, DELETE");
    return out;
  }
  if (!head.content_type || !media_type_is(*head.content_type, "application/json"))
    return refusal(415, rpc_code::INVALID_REQUEST, "Unsupported media type: the body must be application/json");
  if (head.accept && !accepts(*head.accept, "application/json") && !accepts(*head.accept, "text/event-stream"))
    return refusal(406, rpc_code::INVALID_REQUEST,
                   "Not acceptable: the answer is application/json or text/event-stream");
  if (head.expect && !equal_ignoring_case(trim(*head.expect), "100-continue"))
    return refusal(417, rpc_code::INVALID_REQUEST, "Expectation failed: only 100-continue is served");
  return std::nullopt;
}

std::optional<Refusal> check_stateless_headers(const RequestHead& head, const nlohmann::json& id,
                                               std::string_view method, const nlohmann::json& params) {
  const auto mismatch = [&id](std::string message) {
    return refusal(400, HEADER_MISMATCH, "Header mismatch: " + std::move(message), id);
  };
  const nlohmann::json* named = stateless::named_version(params);
  if (named && named->is_string()) {
    const auto& version = named->get_ref<const std::string&>();
    if (!head.protocol_version) return mismatch("the MCP-Protocol-Version header is missing");
    if (*head.protocol_version != version)
      return mismatch("the MCP-Protocol-Version header names " + *head.protocol_version + ", the body " + version);
  } else if (head.protocol_version && *head.protocol_version == stateless::REVISION && method != "server/discover") {
    return mismatch("the MCP-Protocol-Version header names " + *head.protocol_version +
                    ", the body names no protocol version");
  }
  if (!head.mcp_method) return mismatch("the Mcp-Method header is missing");
  if (*head.mcp_method != method)
    return mismatch("the Mcp-Method header names " + *head.mcp_method + ", the body " + std::string(method));
  // Mcp-Name mirrors the tool a call names, or the task a tasks request is about, so that
  // whatever stands in between can route by it.
  const bool about_task = std::ranges::find(stateless::TASK_METHODS, method) != stateless::TASK_METHODS.end();
  if (method == "tools/call" || about_task) {
    const auto name = params.find(about_task ? "taskId" : "name");
    const bool names_one = name != params.end() && name->is_string();
    if (!head.mcp_name) {
      if (names_one) return mismatch("the Mcp-Name header is missing");
    } else if (!head.mcp_name->starts_with("=?") && (!names_one || *name != *head.mcp_name)) {
      // A name sent in the client's base64 form is not compared: only a plain one can be.
      return mismatch("the Mcp-Name header names " + *head.mcp_name + ", the body another " +
                      (about_task ? "task" : "tool"));
    }
  }
  return std::nullopt;
}

}  // namespace brisel::mcp::http

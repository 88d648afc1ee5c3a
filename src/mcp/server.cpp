// Dispatcher: validates JSON-RPC messages, answers quick requests at once and runs tool work
// on the blocking pool under the engine lock.
#include "mcp/server.h"

#include <array>
#include <exception>
#include <utility>

#include "mcp/json_text.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kSupportedRevisions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                 "2024-11-05"};

std::string dump(const json& value) { return dump_json(value); }

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

ProtocolError invalid_request(std::string detail) {
  return plain_error(rpc_code::kInvalidRequest, "Invalid request: " + std::move(detail));
}

}  // namespace

std::string_view negotiate_revision(std::string_view requested) {
  for (std::string_view revision : kSupportedRevisions)
    if (revision == requested) return revision;
  return kOwnProtocolRevision;
}

bool nests_deeper_than(std::string_view line, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool ProgressThrottle::admit(std::uint64_t progress, Clock::time_point now) {
  if (last_sent_ && (progress <= last_progress_ || now - *last_sent_ < gap_)) return false;
  last_sent_ = now;
  last_progress_ = progress;
  return true;
}

Server::Server(const Catalogue& catalogue, std::shared_ptr<Engine> engine, MessageSink& sink,
               std::size_t blocking_threads)
    : catalogue_(catalogue),
      engine_(std::move(engine)),
      sink_(sink),
      listing_text_(dump(catalogue.listing())),
      pool_(blocking_threads) {
  json listing = catalogue.listing();
  stateless::add_cache_hints(listing);
  stateless::shape_result(listing);
  stateless_listing_text_ = dump(listing);
}

Server::~Server() { drain(); }

void Server::drain() { pool_.wait_idle(); }

void Server::send(const json& message) { write(dump(message)); }

void Server::write(const std::string& text) {
  if (!sink_.write(text)) output_failed_ = true;
}

void Server::send_result(const json& id, json result, Era era) {
  if (era == Era::kStateless) stateless::shape_result(result);
  send({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void Server::send_error(const json& id, const ProtocolError& error) {
  send({{"error", error.to_json()}, {"id", id}, {"jsonrpc", "2.0"}});
}

void Server::handle_too_long() {
  send_error(nullptr, invalid_request("the message is longer than " + std::to_string(kMaxLineBytes) + " bytes"));
}

std::optional<std::string> Server::refuse(const json& id, const ProtocolError& error, std::string why) {
  send_error(id, error);
  if (started()) return std::nullopt;
  return why;
}

std::optional<std::string> Server::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;  // blank line
  if (nests_deeper_than(line, kMaxNesting)) {
    return refuse(nullptr,
                  plain_error(rpc_code::kParseError, "Parse error: the message nests more than " +
                                                         std::to_string(kMaxNesting) + " levels deep"),
                  "the first message nests too deep");
  }
  json message;
  try {
    message = json::parse(line);
  } catch (const json::exception& e) {
    return refuse(nullptr, plain_error(rpc_code::kParseError, std::string("Parse error: ") + e.what()),
                  "the first message is not JSON");
  }

  if (!message.is_object()) {
    return refuse(nullptr, invalid_request(message.is_array() ? "batches are not supported" : "not an object"),
                  "the first message is not an object");
  }
  auto method_it = message.find("method");
  auto id_it = message.find("id");
  json id = id_it != message.end() && valid_id(*id_it) ? *id_it : json(nullptr);
  bool is_response = method_it == message.end() && (message.contains("result") || message.contains("error"));
  if (is_response) {
    // We send no requests, so there is nothing to match it with.
    if (started()) return std::nullopt;
    return std::string("the first message is a response, not a request");
  }

  if (message.value("jsonrpc", json()) != "2.0")
    return refuse(id, invalid_request("\"jsonrpc\" must be \"2.0\""), "the first message is not JSON-RPC 2.0");
  if (method_it == message.end() || !method_it->is_string())
    return refuse(id, invalid_request("\"method\" must be a string"), "the first message names no method");
  if (id_it != message.end() && !valid_id(*id_it))
    return refuse(nullptr, invalid_request("\"id\" must be a string or an integer"),
                  "the first message has an id that is neither a string nor an integer");
  json params = message.value("params", json::object());
  if (!params.is_object())
    return refuse(id, invalid_request("\"params\" must be an object"), "the params of the first message are not an object");
  const std::string& method = method_it->get_ref<const std::string&>();
  bool is_notification = id_it == message.end();

  if (!is_notification && method != "initialize" && stateless::speaks_stateless(method, params)) {
    stateless_ = true;
    if (auto refused = stateless::check_envelope(params)) send_error(id, *refused);
    else dispatch_request(id, method, params, Era::kStateless);
    return std::nullopt;
  }
  if (!initialized() && (is_notification || method != "initialize")) {
    if (!started())
      return "expected an initialize request, got " + std::string(is_notification ? "a notification " : "") +
             "\"" + method + "\"";
    // Without a handshake every request must carry its envelope; notifications need none.
    if (!is_notification) {
      send_error(id, *stateless::check_envelope(params));
      return std::nullopt;
    }
  }
  if (is_notification) {
    handle_notification(method, params);
  } else {
    dispatch_request(id, method, params, Era::kInitialize);
  }
  return std::nullopt;
}

void Server::handle_notification(const std::string& method, const json& params) {
  if (method != "notifications/cancelled") return;  // initialized and the rest need no action
  auto request = params.find("requestId");
  if (request == params.end() || !valid_id(*request)) return;
  std::lock_guard lock(calls_mutex_);
  auto it = calls_.find(dump(*request));
  if (it != calls_.end()) it->second = true;  // the work runs on; its answer is dropped
}

void Server::dispatch_request(const json& id, const std::string& method, const json& params, Era era) {
  if (method == "initialize") {
    if (initialized()) {
      send_error(id, invalid_request("the session is already initialized"));
      return;
    }
    std::string requested = params.value("protocolVersion", json()).is_string()
                                ? params["protocolVersion"].get<std::string>()
                                : std::string(kOwnProtocolRevision);
    send_result(id, {{"capabilities", {{"tools", json::object()}}},
                     {"instructions", kInstructions},
                     {"protocolVersion", negotiate_revision(requested)},
                     {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}});
    initialized_ = true;
  } else if (method == "server/discover") {
    send_result(id, stateless::discover_result(), era);
  } else if (method == "ping") {
    send_result(id, json::object(), era);
  } else if (method == "tools/list") {
    // The listing never changes, so its text is built once and only the id is spliced in.
    const std::string& listing = era == Era::kStateless ? stateless_listing_text_ : listing_text_;
    write(R"({"id":)" + dump(id) + R"(,"jsonrpc":"2.0","result":)" + listing + "}");
  } else if (method == "tools/call") {
    call_tool(id, params, era);
  } else {
    send_error(id, plain_error(rpc_code::kMethodNotFound, "Method not found: " + method));
  }
}

void Server::call_tool(const json& id, const json& params, Era era) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    send_error(id, plain_error(rpc_code::kInvalidParams, "tool name must be a string"));
    return;
  }
  const Tool* tool = catalogue_.find(name->get_ref<const std::string&>());
  if (!tool) {
    send_error(id, plain_error(rpc_code::kInvalidParams, "tool not found"));
    return;
  }
  json args = json::object();
  if (tool->params) {
    auto found = params.find("arguments");
    const json* raw = found == params.end() || found->is_null() ? nullptr : &*found;
    auto decoded = decode_arguments(*tool->params, raw);
    if (!decoded) {
      send_error(id, plain_error(rpc_code::kInvalidParams, "failed to deserialize parameters: " + decoded.error()));
      return;
    }
    args = std::move(*decoded);
  }

  ProgressFn progress;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    auto token = meta->find("progressToken");
    if (token != meta->end() && valid_id(*token)) {
      auto throttle = std::make_shared<ProgressThrottle>();
      progress = [this, token = *token, throttle](std::uint32_t polls, const std::optional<std::string>& state) {
        if (!throttle->admit(polls, ProgressThrottle::Clock::now())) return;
        json note = {{"progress", polls}, {"progressToken", token}};
        if (state) note["message"] = *state;
        send({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(note)}});
      };
    }
  }

  auto prepared = tool->prepare(args, progress);
  if (!prepared) {
    send_error(id, prepared.error());
    return;
  }
  {
    std::lock_guard lock(calls_mutex_);
    calls_[dump(id)] = false;
  }
  pool_.submit([this, id, era, engine = engine_, call = std::move(*prepared)] {
    std::expected<json, ProtocolError> outcome;
    try {
      outcome = engine->run(call.operation, call.unsafe_to_repeat);
    } catch (const std::exception& e) {
      outcome = std::unexpected(plain_error(rpc_code::kInternalError, std::string("the command task failed: ") + e.what()));
    } catch (...) {
      outcome = std::unexpected(
          plain_error(rpc_code::kInternalError, "the command task failed: the task ended with an unknown exception"));
    }
    finish_call(id, outcome, era);
  });
}

void Server::finish_call(const json& id, const std::expected<json, ProtocolError>& outcome, Era era) {
  bool cancelled = false;
  {
    std::lock_guard lock(calls_mutex_);
    auto it = calls_.find(dump(id));
    if (it != calls_.end()) {
      cancelled = it->second;
      calls_.erase(it);
    }
  }
  if (cancelled) return;
  if (!outcome) {
    send_error(id, outcome.error());
    return;
  }
  write(tool_answer(id, *outcome, era));
}

std::string tool_answer(const json& id, const json& structured, Era era) {
  // The result is written once and used twice: as the text item and as the structured content.
  const std::string text = dump(structured);
  std::string out;
  out.reserve(2 * text.size() + text.size() / 4 + 128);
  out += R"({"id":)";
  out += dump(id);
  out += R"(,"jsonrpc":"2.0","result":{)";
  if (era == Era::kStateless) out += stateless::result_meta_member();
  out += R"("content":[{"text":)";
  append_string_literal(out, text);
  out += R"(,"type":"text"}],"isError":false,)";
  if (era == Era::kStateless) out += R"("resultType":"complete",)";
  out += R"("structuredContent":)";
  out += text;
  out += "}}";
  return out;
}

std::optional<std::string> serve(LineSource& source, Server& server) {
  while (auto line = source.next()) {
    if (line->too_long) {
      server.handle_too_long();
      if (!server.started()) return std::string("the first message is longer than ") + std::to_string(kMaxLineBytes) + " bytes";
      continue;
    }
    if (auto fatal = server.handle_line(line->text)) return fatal;
    if (server.output_failed()) return std::string("the transport failed: standard output is closed");
  }
  if (!server.started()) return std::string("connection closed: the input ended before initialization");
  return std::nullopt;
}

}  // namespace brisel::mcp

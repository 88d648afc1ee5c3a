// Dispatcher: validates JSON-RPC messages, answers quick requests at once and runs tool work
// on the blocking pool under the engine lock.
#include "mcp/server.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "mcp/json_text.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

std::string dump(const json& value) { return dump_json(value); }

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

ProtocolError invalid_request(std::string detail) {
  return plain_error(rpc_code::INVALID_REQUEST, "Invalid request: " + std::move(detail));
}

std::unique_ptr<WorkerPool> started_pool(std::size_t threads) {
  auto pool = WorkerPool::start(threads);
  if (!pool) {
    std::fprintf(stderr, "could not start the blocking pool: %s\n", pool.error().c_str());
    std::abort();
  }
  return std::move(*pool);
}

}  // namespace

std::string_view negotiate_revision(std::string_view requested) {
  // Every revision served, except the stateless one, which needs no handshake.
  for (std::string_view revision : stateless::SUPPORTED_VERSIONS)
    if (revision == requested && revision != stateless::REVISION) return revision;
  return OWN_PROTOCOL_REVISION;
}

bool nests_deeper_than(std::string_view line, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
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
               std::unique_ptr<WorkerPool> pool)
    : catalogue_(catalogue),
      engine_(std::move(engine)),
      sink_(sink),
      listing_text_(dump(catalogue.listing())),
      pool_(std::move(pool)) {
  json listing = catalogue.listing();
  stateless::add_cache_hints(listing);
  stateless::shape_result(listing);
  stateless_listing_text_ = dump(listing);
}

Server::Server(const Catalogue& catalogue, std::shared_ptr<Engine> engine, MessageSink& sink,
               std::size_t blocking_threads)
    : Server(catalogue, std::move(engine), sink, started_pool(blocking_threads)) {}

Server::~Server() { drain(); }

void Server::drain() { pool_->wait_idle(); }

void Server::write(const std::string& text) {
  if (!sink_.write(text)) output_failed_ = true;
}

void Server::send_result(const json& id, json result, Era era) {
  if (era == Era::Stateless) stateless::shape_result(result);
  write(result_reply(id, dump(result)));
}

void Server::send_error(const json& id, const ProtocolError& error) { write(error_reply(id, error)); }

void Server::handle_too_long() {
  send_error(nullptr, invalid_request("the message is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes"));
}

std::optional<std::string> Server::refuse(const json& id, const ProtocolError& error, std::string why) {
  send_error(id, error);
  if (started()) return std::nullopt;
  return why;
}

std::optional<std::string> Server::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;  // blank line
  if (nests_deeper_than(line, MAX_NESTING)) {
    return refuse(nullptr,
                  plain_error(rpc_code::PARSE_ERROR, "Parse error: the message nests more than " +
                                                         std::to_string(MAX_NESTING) + " levels deep"),
                  "the first message nests too deep");
  }
  json message;
  try {
    message = json::parse(line);
  } catch (const json::exception& e) {
    return refuse(nullptr, plain_error(rpc_code::PARSE_ERROR, std::string("Parse error: ") + e.what()),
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

  // A notification is never answered, however malformed the rest of it is; as the first
  // message it still ends the program.
  bool is_notification = id_it == message.end() && method_it != message.end() && method_it->is_string();
  auto refuse_unless_notification = [&](const json& to, const ProtocolError& error, std::string why) {
    if (!is_notification) return refuse(to, error, std::move(why));
    if (started()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(why));
  };
  if (message.value("jsonrpc", json()) != "2.0")
    return refuse_unless_notification(id, invalid_request("\"jsonrpc\" must be \"2.0\""),
                                      "the first message is not JSON-RPC 2.0");
  if (method_it == message.end() || !method_it->is_string())
    return refuse(id, invalid_request("\"method\" must be a string"), "the first message names no method");
  if (id_it != message.end() && !valid_id(*id_it))
    return refuse(nullptr, invalid_request("\"id\" must be a string or an integer"),
                  "the first message has an id that is neither a string nor an integer");
  json params = message.value("params", json::object());
  if (!params.is_object())
    return refuse_unless_notification(id, invalid_request("\"params\" must be an object"),
                                      "the params of the first message are not an object");
  const std::string& method = method_it->get_ref<const std::string&>();

  if (!is_notification && method != "initialize" && stateless::speaks_stateless(method, params)) {
    stateless_ = true;
    if (auto refused = stateless::check_envelope(params))
      send_error(id, *refused);
    else
      dispatch_request(id, method, params, Era::Stateless);
    return std::nullopt;
  }
  if (!initialized() && (is_notification || method != "initialize")) {
    if (!started())
      return "expected an initialize request, got " + std::string(is_notification ? "a notification " : "") + "\"" +
             method + "\"";
    // Without a handshake every request must carry its envelope; notifications need none.
    if (!is_notification) {
      send_error(id, *stateless::check_envelope(params));
      return std::nullopt;
    }
  }
  if (is_notification) {
    handle_notification(method, params);
  } else {
    dispatch_request(id, method, params, Era::Initialize);
  }
  return std::nullopt;
}

void Server::handle_notification(const std::string& method, const json& params) {
  if (method != "notifications/cancelled") return;  // initialized and the rest need no action
  auto request = params.find("requestId");
  if (request == params.end() || !valid_id(*request)) return;
  std::shared_ptr<RunningCall> call;
  {
    std::lock_guard lock(calls_mutex_);
    auto it = calls_.find(dump(*request));
    if (it == calls_.end()) return;
    call = it->second;
  }
  std::lock_guard lock(call->mutex);
  call->dropped = true;  // the work runs on; nothing more of it is written
}

void Server::stop_answering() { answering_ = false; }

void Server::dispatch_request(const json& id, const std::string& method, const json& params, Era era) {
  if (method == "initialize") {
    if (initialized()) {
      send_error(id, invalid_request("the session is already initialized"));
      return;
    }
    std::string requested = params.value("protocolVersion", json()).is_string()
                                ? params["protocolVersion"].get<std::string>()
                                : std::string(OWN_PROTOCOL_REVISION);
    send_result(id, {{"capabilities", {{"tools", json::object()}}},
                     {"instructions", INSTRUCTIONS},
                     {"protocolVersion", negotiate_revision(requested)},
                     {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}});
    initialized_ = true;
  } else if (method == "server/discover") {
    send_result(id, stateless::discover_result(), era);
  } else if (method == "ping") {
    send_result(id, json::object(), era);
  } else if (method == "tools/list") {
    // The listing never changes, so its text is built once and only the id is spliced in.
    const std::string& listing = era == Era::Stateless ? stateless_listing_text_ : listing_text_;
    write(result_reply(id, listing));
  } else if (method == "tools/call") {
    call_tool(id, params, era);
  } else {
    send_error(id, plain_error(rpc_code::METHOD_NOT_FOUND, "Method not found: " + method));
  }
}

void Server::call_tool(const json& id, const json& params, Era era) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    send_error(id, plain_error(rpc_code::INVALID_PARAMS, "tool name must be a string"));
    return;
  }
  const Tool* tool = catalogue_.find(name->get_ref<const std::string&>());
  if (!tool) {
    send_error(id, plain_error(rpc_code::INVALID_PARAMS, "tool not found"));
    return;
  }
  const std::string key = dump(id);
  {
    // A second request under the id of a running call would take over its bookkeeping: the
    // first call's cancellation would then drop the wrong answer, so the second is refused.
    std::lock_guard lock(calls_mutex_);
    if (calls_.contains(key)) {
      send_error(id, invalid_request("the id " + key + " belongs to a call that is still running"));
      return;
    }
  }
  auto found = params.find("arguments");
  const json* arguments = found == params.end() || found->is_null() ? nullptr : &*found;
  auto call = std::make_shared<RunningCall>();
  auto operation = tool->prepare(arguments, progress_for(params, call));
  if (!operation) {
    send_error(id, operation.error());
    return;
  }
  {
    std::lock_guard lock(calls_mutex_);
    calls_[key] = call;
  }
  pool_->submit([this, id, era, call, engine = engine_, operation = std::move(*operation),
                 unsafe_to_repeat = tool->unsafe_to_repeat] {
    std::expected<json, ProtocolError> outcome;
    try {
      outcome = engine->run(operation, unsafe_to_repeat);
    } catch (const std::exception& e) {
      outcome =
          std::unexpected(plain_error(rpc_code::INTERNAL_ERROR, std::string("the command task failed: ") + e.what()));
    } catch (...) {
      outcome = std::unexpected(
          plain_error(rpc_code::INTERNAL_ERROR, "the command task failed: the task ended with an unknown exception"));
    }
    finish_call(id, call, outcome, era);
  });
}

ProgressFn Server::progress_for(const json& params, const std::shared_ptr<RunningCall>& call) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return {};
  auto token = meta->find("progressToken");
  if (token == meta->end() || !valid_id(*token)) return {};
  auto throttle = std::make_shared<ProgressThrottle>();
  return [this, token = *token, throttle, call](std::uint32_t polls, const StateReader& read_state) {
    {
      std::lock_guard lock(call->mutex);
      if (call->dropped || !answering_ || !throttle->admit(polls, ProgressThrottle::Clock::now())) return;
    }
    // Asked without the call's mutex: a cancellation must not wait for the application.
    json note = {{"progress", polls}, {"progressToken", token}};
    if (auto state = read_state()) note["message"] = std::move(*state);
    std::lock_guard lock(call->mutex);
    if (call->dropped || !answering_) return;
    write(dump(json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(note)}}));
  };
}

void Server::finish_call(const json& id, const std::shared_ptr<RunningCall>& call,
                         const std::expected<json, ProtocolError>& outcome, Era era) {
  {
    // The id is free again before the answer goes out, so a client may reuse it as soon as
    // it has read the answer.
    std::lock_guard lock(calls_mutex_);
    auto it = calls_.find(dump(id));
    if (it != calls_.end() && it->second == call) calls_.erase(it);
  }
  std::lock_guard lock(call->mutex);
  if (call->dropped || !answering_) return;
  if (!outcome) {
    send_error(id, outcome.error());
    return;
  }
  write(tool_answer(id, *outcome, era));
}

std::string result_reply(const json& id, std::string_view result) {
  std::string out;
  out.reserve(result.size() + 64);
  out += R"({"id":)";
  out += dump(id);
  out += R"(,"jsonrpc":"2.0","result":)";
  out += result;
  out += '}';
  return out;
}

std::string error_reply(const json& id, const ProtocolError& error) {
  return dump(json{{"error", error.to_json()}, {"id", id}, {"jsonrpc", "2.0"}});
}

std::string tool_answer(const json& id, const json& structured, Era era) {
  // The result is written once and used twice: as the text item and as the structured content.
  const std::string text = dump(structured);
  std::string result;
  result.reserve(2 * text.size() + text.size() / 4 + 128);
  result += '{';
  if (era == Era::Stateless) result += stateless::result_meta_member();
  result += R"("content":[{"text":)";
  append_string_literal(result, text);
  result += R"(,"type":"text"}],"isError":false,)";
  if (era == Era::Stateless) result += R"("resultType":"complete",)";
  result += R"("structuredContent":)";
  result += text;
  result += '}';
  return result_reply(id, result);
}

namespace {

std::optional<std::string> serve_until_the_end(LineSource& source, Server& server) {
  while (auto line = source.next()) {
    if (line->too_long) {
      server.handle_too_long();
      if (!server.started())
        return std::string("the first message is longer than ") + std::to_string(MAX_LINE_BYTES) + " bytes";
      continue;
    }
    if (auto fatal = server.handle_line(line->text)) return fatal;
    if (server.output_failed()) return "the transport failed: " + server.output_failure();
  }
  if (auto failure = source.failure()) return "the transport failed: " + *failure;
  if (!server.started()) return std::string("connection closed: the input ended before initialization");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> serve(LineSource& source, Server& server) {
  auto ended = serve_until_the_end(source, server);
  // Calls still running finish their work, but their requester has gone.
  server.stop_answering();
  return ended;
}

}  // namespace brisel::mcp

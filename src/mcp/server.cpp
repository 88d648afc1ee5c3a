// Dispatcher: validates JSON-RPC messages, answers quick requests at once and runs tool work
// on the blocking pool under the engine lock.
#include "mcp/server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "mcp/json_text.h"
#include "mcp/task_wire.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

std::string dump(const json& value) { return dump_json(value); }

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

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

ProtocolError too_deep_error() {
  return plain_error(rpc_code::PARSE_ERROR,
                     "Parse error: the message nests more than " + std::to_string(MAX_NESTING) + " levels deep");
}

bool ProgressThrottle::admit(std::uint64_t progress, Clock::time_point now) {
  if (last_sent_ && (progress <= last_progress_ || now - *last_sent_ < gap_)) return false;
  last_sent_ = now;
  last_progress_ = progress;
  return true;
}

namespace {

// The duplicates inside element `index` of a batch, their paths relative to it.
std::vector<std::vector<std::string>> duplicates_within(const std::vector<std::vector<std::string>>& duplicates,
                                                        std::size_t index) {
  std::vector<std::vector<std::string>> inside;
  const std::string name = std::to_string(index);
  for (const auto& path : duplicates)
    if (path.size() > 1 && path.front() == name) inside.emplace_back(path.begin() + 1, path.end());
  return inside;
}

// The first key given twice in the message itself: its envelope.
const std::string* duplicate_in_envelope(const std::vector<std::vector<std::string>>& duplicates) {
  for (const auto& path : duplicates)
    if (path.size() == 1) return &path.front();
  return nullptr;
}

// The first key given twice inside the params, and whether it lies in a tool call's arguments.
std::optional<std::pair<std::string, bool>> duplicate_in_params(const std::vector<std::vector<std::string>>& paths) {
  for (const auto& path : paths)
    if (path.size() >= 2 && path[0] == "params")
      return std::pair{path.back(), path.size() >= 3 && path[1] == "arguments"};
  return std::nullopt;
}

}  // namespace

/// The answer to a line read from the input: written to the sink as a line of its own, until
/// the client has closed its input.
class Server::LineReply final : public Reply {
 public:
  explicit LineReply(Server& server) : server_(server) {}
  ~LineReply() override { server_.outbox_.withdraw(this); }

 protected:
  // Progress is made under the engine lock, so the outbox's thread writes it; the answer
  // follows it there, or goes at once when none waits.
  void send(std::string message, bool last) override {
    if (!server_.answering_) return;
    if (last)
      server_.outbox_.answer(this, message);
    else
      server_.outbox_.progress(this, std::move(message));
  }
  // Cancelled: its progress still waiting never goes out.
  void unanswered() override { server_.outbox_.withdraw(this); }

 private:
  Server& server_;
};

Server::Server(const Catalogue& catalogue, std::shared_ptr<Engine> engine, MessageSink& sink,
               std::unique_ptr<WorkerPool> pool, TaskLimits task_limits)
    : catalogue_(catalogue),
      engine_(std::move(engine)),
      sink_(sink),
      listing_text_(dump(catalogue.listing())),
      outbox_(
          [this](const std::string& message) {
            if (answering_) write(message);
          },
          [this](Reply& reply) { return answering_ && !reply.cancellation().cancelled(); }),
      tasks_(task_limits),
      task_listing_text_(dump(catalogue.task_listing())),
      pool_(std::move(pool)) {
  if (catalogue.offers_tasks()) {
    if (auto alarm = Alarm::start()) alarm_ = std::move(*alarm);
  }
  json listing = catalogue.listing();
  stateless::add_cache_hints(listing);
  stateless::shape_result(listing);
  stateless_listing_text_ = dump(listing);
}

Server::Server(const Catalogue& catalogue, std::shared_ptr<Engine> engine, MessageSink& sink,
               std::size_t blocking_threads, TaskLimits task_limits)
    : Server(catalogue, std::move(engine), sink, started_pool(blocking_threads), task_limits) {}

Server::~Server() { drain(); }

void Server::drain() { pool_->wait_idle(); }

void Server::write(const std::string& text) {
  if (!sink_.write(text)) output_failed_ = true;
}

void Server::send_result(const json& id, json result, Era era, const ReplyPtr& reply) {
  if (era == Era::Stateless) stateless::shape_result(result);
  reply->finish(id, dump(result));
}

void Server::handle_too_long() {
  std::make_shared<LineReply>(*this)->finish(
      nullptr, invalid_request("the message is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes"));
}

std::optional<std::string> Server::refuse(const json& id, const ProtocolError& error, std::string why,
                                          const ReplyPtr& reply) {
  reply->finish(id, error);
  if (started()) return std::nullopt;
  return why;
}

std::optional<std::string> Server::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;  // blank line
  auto reply = std::make_shared<LineReply>(*this);
  if (nests_deeper_than(line, MAX_NESTING))
    return refuse(nullptr, too_deep_error(), "the first message nests too deep", reply);
  ParsedMessage parsed;
  try {
    parsed = parse_message(line);
  } catch (const json::exception& e) {
    return refuse(nullptr, plain_error(rpc_code::PARSE_ERROR, std::string("Parse error: ") + e.what()),
                  "the first message is not JSON", reply);
  }
  return handle(parsed, reply);
}

std::optional<std::string> Server::handle(const ParsedMessage& parsed, const ReplyPtr& reply, Peer peer) {
  if (parsed.message.is_array() && batches_allowed()) {
    handle_batch(parsed.message, parsed.duplicate_keys, reply, peer);
    return std::nullopt;
  }
  return handle_message(parsed.message, parsed.duplicate_keys, reply, peer);
}

void Server::handle_batch(const json& messages, const DuplicateKeys& duplicates, const ReplyPtr& reply, Peer peer) {
  if (messages.empty()) {
    reply->finish(nullptr, invalid_request("the batch is empty"));
    return;
  }
  auto batch = std::make_shared<BatchReply>(reply);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].is_array()) {
      // A batch holds messages, not further batches.
      batch->member()->finish(nullptr, invalid_request("not an object"));
      continue;
    }
    handle_message(messages[i], duplicates_within(duplicates, i), batch->member(), peer);
  }
  batch->read();
}

std::optional<std::string> Server::handle_message(const json& message, const DuplicateKeys& duplicates,
                                                  const ReplyPtr& reply, Peer peer) {
  if (!message.is_object()) {
    return refuse(nullptr, invalid_request(message.is_array() ? "batches are not supported" : "not an object"),
                  "the first message is not an object", reply);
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
    if (!is_notification) return refuse(to, error, std::move(why), reply);
    if (started()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(why));
  };
  if (const std::string* key = duplicate_in_envelope(duplicates)) {
    // The parser kept the last value; a proxy in between may have kept the first and seen
    // another request (a ping where we would start a capture), or another id.
    return refuse_unless_notification(*key == "id" ? json(nullptr) : id,
                                      invalid_request("duplicate key `" + *key + "`"),
                                      "the first message gives a key twice");
  }
  if (message.value("jsonrpc", json()) != "2.0")
    return refuse_unless_notification(id, invalid_request("\"jsonrpc\" must be \"2.0\""),
                                      "the first message is not JSON-RPC 2.0");
  if (method_it == message.end() || !method_it->is_string())
    return refuse(id, invalid_request("\"method\" must be a string"), "the first message names no method", reply);
  if (id_it != message.end() && !valid_id(*id_it))
    return refuse(nullptr, invalid_request("\"id\" must be a string or an integer"),
                  "the first message has an id that is neither a string nor an integer", reply);
  json params = message.value("params", json::object());
  if (!params.is_object())
    return refuse_unless_notification(id, invalid_request("\"params\" must be an object"),
                                      "the params of the first message are not an object");
  const std::string& method = method_it->get_ref<const std::string&>();

  if (!is_notification && method != "initialize" && stateless::speaks_stateless(method, params)) {
    const json* named = stateless::named_version(params);
    if (initialized() && named && named->is_string() && *named != stateless::REVISION) {
      // A client of the handshake that names its revision in `_meta` as well is served in its
      // session; naming any other revision contradicts the handshake.
      if (*named != agreed_revision_) {
        reply->finish(id, stateless::session_version_mismatch(named->get_ref<const std::string&>(), agreed_revision_));
        return std::nullopt;
      }
      dispatch_request(id, method, params, Era::Initialize, duplicates, reply, peer);
      return std::nullopt;
    }
    stateless_ = true;
    if (auto refused = stateless::check_envelope(params))
      reply->finish(id, *refused);
    else
      dispatch_request(id, method, params, Era::Stateless, duplicates, reply, peer);
    return std::nullopt;
  }
  if (!initialized() && (is_notification || method != "initialize")) {
    if (!started())
      return "expected an initialize request, got " + std::string(is_notification ? "a notification " : "") + "\"" +
             method + "\"";
    // Without a handshake every request must carry its envelope; notifications need none.
    if (!is_notification) {
      reply->finish(id, *stateless::check_envelope(params));
      return std::nullopt;
    }
  }
  if (is_notification) {
    // Which of two values was meant cannot be known, and a notification cannot be refused.
    if (!duplicate_in_params(duplicates)) handle_notification(method, params, peer);
  } else {
    dispatch_request(id, method, params, Era::Initialize, duplicates, reply, peer);
  }
  return std::nullopt;
}

void Server::handle_notification(const std::string& method, const json& params, Peer peer) {
  if (method != "notifications/cancelled" || peer.shared) return;  // initialized and the rest need no action
  auto request = params.find("requestId");
  if (request == params.end() || !valid_id(*request)) return;
  // Nothing more of it is written. Not yet begun: it never does. Begun: its command in flight
  // is finished, and a capture wait ends at its next poll. Cancelled while listed, as its
  // answer is written only once it has left the list: the reading thread never waits for it.
  std::lock_guard lock(calls_mutex_);
  auto it = calls_.find(dump(*request));
  if (it != calls_.end()) it->second->cancel();
}

void Server::stop_answering() {
  answering_ = false;
  // Nobody is left to fetch what a task gives.
  tasks_.cancel_all("The client has gone.");
  std::vector<ReplyPtr> running;
  {
    std::lock_guard lock(calls_mutex_);
    for (const auto& [key, call] : calls_) running.push_back(call);
  }
  for (const auto& call : running) call->cancellation().cancel();
}

void Server::dispatch_request(const json& id, const std::string& method, const json& params, Era era,
                              const DuplicateKeys& duplicates, const ReplyPtr& reply, Peer peer) {
  if (method != "tools/call") {
    // A tool call names the field of its arguments in the error; see call_tool.
    if (auto duplicate = duplicate_in_params(duplicates)) {
      reply->finish(id,
                    plain_error(rpc_code::INVALID_PARAMS, "Invalid params: duplicate key `" + duplicate->first + "`"));
      return;
    }
  }
  if (method == "initialize") {
    if (initialized()) {
      reply->finish(id, invalid_request("the session is already initialized"));
      return;
    }
    std::string requested = params.value("protocolVersion", json()).is_string()
                                ? params["protocolVersion"].get<std::string>()
                                : std::string(OWN_PROTOCOL_REVISION);
    agreed_revision_ = negotiate_revision(requested);
    json capabilities = {{"tools", json::object()}};
    if (catalogue_.offers_tasks() && agreed_revision_ == task_wire::CORE_REVISION)
      capabilities["tasks"] = task_wire::core::capability();
    send_result(id,
                {{"capabilities", std::move(capabilities)},
                 {"instructions", INSTRUCTIONS},
                 {"protocolVersion", agreed_revision_},
                 {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}},
                era, reply);
    initialized_ = true;
  } else if (method == "server/discover") {
    send_result(id, stateless::discover_result(catalogue_.offers_tasks()), era, reply);
  } else if (method == "ping") {
    send_result(id, json::object(), era, reply);
  } else if (method == "tools/list") {
    // The listing never changes, so its text is built once and only the id is spliced in.
    reply->finish(id, era == Era::Stateless ? stateless_listing_text_
                      : core_tasks()        ? task_listing_text_
                                            : listing_text_);
  } else if (method == "tools/call") {
    call_tool(id, params, era, duplicates, reply, peer);
  } else if (serve_task_request(id, method, params, era, reply, peer)) {
    // answered, or to be answered once its task has ended
  } else {
    reply->finish(id, plain_error(rpc_code::METHOD_NOT_FOUND, "Method not found: " + method));
  }
}

std::expected<json, ProtocolError> Server::run_guarded(Engine& engine, const Operation& operation,
                                                       bool unsafe_to_repeat, CallCancellation* cancellation) {
  try {
    return engine.run(operation, unsafe_to_repeat, cancellation);
  } catch (const std::exception& e) {
    return std::unexpected(plain_error(rpc_code::INTERNAL_ERROR, std::string("the command task failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(
        plain_error(rpc_code::INTERNAL_ERROR, "the command task failed: the task ended with an unknown exception"));
  }
}

void Server::call_tool(const json& id, const json& params, Era era, const DuplicateKeys& duplicates,
                       const ReplyPtr& reply, Peer peer) {
  if (auto duplicate = duplicate_in_params(duplicates)) {
    // The parser kept one of the two values; a proxy in between may have kept the other, so
    // neither is the call the client meant.
    const auto& [key, in_arguments] = *duplicate;
    reply->finish(id, plain_error(rpc_code::INVALID_PARAMS,
                                  in_arguments ? "failed to deserialize parameters: duplicate field `" + key + "`"
                                               : "Invalid params: duplicate key `" + key + "`"));
    return;
  }
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    reply->finish(id, plain_error(rpc_code::INVALID_PARAMS, "tool name must be a string"));
    return;
  }
  const Tool* tool = catalogue_.find(name->get_ref<const std::string&>());
  if (!tool) {
    reply->finish(id, plain_error(rpc_code::INVALID_PARAMS, "tool not found"));
    return;
  }
  auto as_task = task_request(*tool, params, era);
  if (!as_task) {
    reply->finish(id, as_task.error());
    return;
  }
  if (*as_task) {
    call_as_task(id, *tool, params, **as_task, era, reply);
    return;
  }
  const std::string key = peer.shared ? std::string() : dump(id);
  if (!peer.shared) {
    // A second request under the id of a running call would take over its bookkeeping: the
    // first call's cancellation would then drop the wrong answer, so the second is refused.
    std::lock_guard lock(calls_mutex_);
    if (calls_.contains(key)) {
      reply->finish(id, invalid_request("the id " + key + " belongs to a call that is still running"));
      return;
    }
  }
  auto found = params.find("arguments");
  const json* arguments = found == params.end() || found->is_null() ? nullptr : &*found;
  auto operation = tool->prepare(arguments, progress_for(params, reply));
  if (!operation) {
    reply->finish(id, operation.error());
    return;
  }
  if (!peer.shared) {
    std::lock_guard lock(calls_mutex_);
    calls_[key] = reply;
  }
  pool_->submit([this, id, era, reply, peer, engine = engine_, operation = std::move(*operation),
                 unsafe_to_repeat = tool->unsafe_to_repeat] {
    finish_call(id, reply, run_guarded(*engine, operation, unsafe_to_repeat, &reply->cancellation()), era, peer);
  });
}

ProgressFn Server::progress_for(const json& params, const ReplyPtr& reply) {
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return {};
  auto token = meta->find("progressToken");
  if (token == meta->end() || !valid_id(*token)) return {};
  struct Steps {
    std::mutex mutex;
    ProgressThrottle throttle;
  };
  auto steps = std::make_shared<Steps>();
  return [this, token = *token, steps, reply](std::uint32_t polls, const StateReader& read_state) {
    if (reply->cancellation().cancelled() || !answering_) return;
    {
      std::lock_guard lock(steps->mutex);
      if (!steps->throttle.admit(polls, ProgressThrottle::Clock::now())) return;
    }
    // Asked without the reply's mutex: a cancellation must not wait for the application.
    json note = {{"progress", polls}, {"progressToken", token}};
    if (auto state = read_state()) note["message"] = std::move(*state);
    if (answering_) reply->progress(note);
  };
}

void Server::finish_call(const json& id, const ReplyPtr& reply, const std::expected<json, ProtocolError>& outcome,
                         Era era, Peer peer) {
  if (!peer.shared) {
    // The id is free again before the answer goes out, so a client may reuse it as soon as
    // it has read the answer.
    std::lock_guard lock(calls_mutex_);
    auto it = calls_.find(dump(id));
    if (it != calls_.end() && it->second == reply) calls_.erase(it);
  }
  // Its client has gone: nothing is written, and a batch goes out without it.
  if (!answering_) reply->cancel();
  if (!outcome)
    reply->finish(id, outcome.error());
  else if (reply->cancellation().cancelled())
    reply->finish(id, std::string_view("{}"));  // cancelled, so never sent: not worth writing
  else
    reply->finish(id, tool_result(*outcome, era));
}

std::string tool_answer(const json& id, const json& structured, Era era) {
  return result_reply(id, tool_result(structured, era));
}

std::string tool_result(const json& structured, Era era) {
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
  return result;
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

// Envelope routing between HTTP exchanges and the MCP servers.
#include "mcp/http/router.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "mcp/json_text.h"
#include "mcp/mcp_error.h"
#include "mcp/server.h"
#include "mcp/stateless_era.h"
#include "mcp/transport.h"

namespace brisel::mcp::http {

using nlohmann::json;

namespace {

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// Threads of one session's own pool: its calls wait for the one engine anyway.
constexpr std::size_t SESSION_THREADS = 2;

const json* progress_token(const json& message) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return nullptr;
  const auto token = meta->find("progressToken");
  return token != meta->end() && valid_id(*token) ? &*token : nullptr;
}

Refusal invalid(std::string message, const json& id = nullptr) {
  return refusal(400, rpc_code::INVALID_REQUEST, "Invalid request: " + std::move(message), id);
}

Routed refused(Refusal refusal) {
  Routed out;
  out.refusal = std::move(refusal);
  return out;
}

Routed accepted() {
  Routed out;
  out.kind = Routed::Kind::Accepted;
  return out;
}

bool wants_stream(const RequestHead& head, const json& message) {
  if (!head.accept || !accepts(*head.accept, "text/event-stream")) return false;
  // A client that takes no JSON answer gets its answer as an event stream.
  return progress_token(message) || !accepts(*head.accept, "application/json");
}

}  // namespace

std::string_view leading_id(std::string_view message) {
  constexpr std::string_view OPENING = R"({"id":)";
  if (!message.starts_with(OPENING)) return {};
  const std::string_view rest = message.substr(OPENING.size());
  if (rest.empty()) return {};
  if (rest.front() != '"') return rest.substr(0, rest.find(','));
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '\\')
      ++i;
    else if (rest[i] == '"')
      return rest.substr(0, i + 1);
  }
  return {};
}

/// One Server and the requests in flight through it.
class Channel final : public MessageSink {
 public:
  /// `rewrite`: the server sees ids of our own, restored on the way out.
  explicit Channel(bool rewrite) : rewrite_(rewrite) {}
  ~Channel() override { server_.reset(); }

  void attach(std::unique_ptr<Server> server) { server_ = std::move(server); }
  Server& server() { return *server_; }
  bool rewrites() const { return rewrite_; }

  struct Pending {
    std::shared_ptr<Exchange> exchange;
    json client_id;
    std::optional<json> client_token;  ///< set when the token was replaced
    std::string token_key;
  };

  /// Registers a request under `key`; false when that id or token is in flight already.
  bool expect(const std::string& key, Pending pending) {
    std::lock_guard lock(mutex_);
    if (pending_.contains(key) || (!pending.token_key.empty() && by_token_.contains(pending.token_key))) return false;
    if (!pending.token_key.empty()) by_token_[pending.token_key] = key;
    pending_.emplace(key, std::move(pending));
    last_used_ = std::chrono::steady_clock::now();
    return true;
  }
  /// Forgets a request; its exchange when it was still in flight.
  std::shared_ptr<Exchange> forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    return take(key).exchange;
  }
  bool idle() {
    std::lock_guard lock(mutex_);
    return pending_.empty();
  }
  std::chrono::steady_clock::time_point last_used() {
    std::lock_guard lock(mutex_);
    return last_used_;
  }
  /// Hands a message to the server; one at a time, as the server reads them.
  void handle(std::string_view text) {
    std::lock_guard lock(handle_mutex_);
    (void)server_->handle_line(text);
  }

  std::string revision;  ///< the revision an initialize agreed; set before the session is shared

  bool write(std::string_view message) override {
    std::shared_ptr<Exchange> exchange;
    std::string text;
    bool last = true;
    if (const std::string_view key = leading_id(message); !key.empty()) {
      // A result: routed without parsing what may be a large answer.
      Pending pending;
      {
        std::lock_guard lock(mutex_);
        pending = take(std::string(key));
      }
      if (!pending.exchange) return true;
      exchange = std::move(pending.exchange);
      if (rewrite_)
        text = R"({"id":)" + dump_json(pending.client_id) + std::string(message.substr(6 + key.size()));
      else
        text = std::string(message);
    } else {
      json parsed = json::parse(message, nullptr, false);
      if (parsed.is_object() && parsed.contains("method")) {
        // A progress notification names its request by the token the request gave.
        const json params = parsed.value("params", json());
        if (!params.is_object() || !params.contains("progressToken")) return true;
        std::lock_guard lock(mutex_);
        const auto by_token = by_token_.find(dump_json(params["progressToken"]));
        if (by_token == by_token_.end()) return true;
        const Pending& pending = pending_.at(by_token->second);
        exchange = pending.exchange;
        if (pending.client_token) parsed["params"]["progressToken"] = *pending.client_token;
        last = false;
      } else if (parsed.is_object() && parsed.contains("id")) {
        Pending pending;
        {
          std::lock_guard lock(mutex_);
          pending = take(dump_json(parsed["id"]));
        }
        if (!pending.exchange) return true;
        exchange = std::move(pending.exchange);
        if (rewrite_) parsed["id"] = pending.client_id;
      } else if (parsed.is_array()) {
        // A batch's answers: the exchange that sent any of its requests takes them all.
        std::lock_guard lock(mutex_);
        for (const json& element : parsed) {
          if (!element.is_object() || !element.contains("id")) continue;
          Pending pending = take(dump_json(element["id"]));
          if (pending.exchange && !exchange) exchange = std::move(pending.exchange);
        }
        if (!exchange) return true;
      } else {
        return true;
      }
      text = rewrite_ ? dump_json(parsed) : std::string(message);
    }
    exchange->deliver(std::move(text), last);
    return true;
  }

 private:
  Pending take(const std::string& key) {
    const auto found = pending_.find(key);
    if (found == pending_.end()) return {};
    Pending pending = std::move(found->second);
    pending_.erase(found);
    if (!pending.token_key.empty()) by_token_.erase(pending.token_key);
    return pending;
  }

  bool rewrite_;
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::string> by_token_;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
  std::mutex handle_mutex_;
  std::unique_ptr<Server> server_;
};

namespace {

// Registers a request and hands it to the channel's server.
Routed submit(Channel& channel, const std::shared_ptr<Channel>& owner, json message, std::string_view body,
              const std::shared_ptr<Exchange>& exchange, bool stream, std::uint64_t internal) {
  const json client_id = message["id"];
  Channel::Pending pending;
  pending.exchange = exchange;
  pending.client_id = client_id;
  json server_id = client_id;
  std::string text;
  if (channel.rewrites()) {
    server_id = "brisel-http-" + std::to_string(internal);
    message["id"] = server_id;
    if (const json* token = progress_token(message)) {
      pending.client_token = *token;
      message["params"]["_meta"]["progressToken"] = server_id;
      pending.token_key = dump_json(server_id);
    }
    text = dump_json(message);
  } else if (const json* token = progress_token(message)) {
    pending.token_key = dump_json(*token);
  }
  const std::string key = dump_json(server_id);
  if (!channel.expect(key, std::move(pending)))
    return refused(invalid("the id or progress token " + key + " belongs to a request still running", client_id));
  channel.handle(channel.rewrites() ? std::string_view(text) : body);
  Routed out;
  out.kind = Routed::Kind::Pending;
  out.stream = stream;
  out.ticket = Ticket{owner, key, server_id};
  return out;
}

}  // namespace

Router::Router(const Catalogue& catalogue, std::shared_ptr<Engine> engine, std::unique_ptr<WorkerPool> stateless_pool,
               Limits limits)
    : catalogue_(catalogue), engine_(std::move(engine)), limits_(limits), stateless_(std::make_shared<Channel>(true)) {
  stateless_->attach(std::make_unique<Server>(catalogue_, engine_, *stateless_, std::move(stateless_pool)));
}

Router::~Router() {
  stop();
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

void Router::stop() {
  std::vector<std::shared_ptr<Channel>> channels{stateless_};
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, channel] : sessions_) channels.push_back(channel);
  }
  for (const auto& channel : channels) channel->server().stop_answering();
}

std::size_t Router::session_count() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::string Router::new_session_id() {
  // Unguessable, so one client cannot act in another's session.
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    id += part;
  }
  return id;
}

std::expected<std::shared_ptr<Channel>, Refusal> Router::session(const RequestHead& head) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(*head.session_id);
  if (found == sessions_.end())
    return std::unexpected(refusal(404, SESSION_NOT_FOUND, "Session not found: start a new one with initialize"));
  return found->second;
}

Routed Router::route(const RequestHead& head, std::string_view body, const std::shared_ptr<Exchange>& exchange) {
  if (nests_deeper_than(body, MAX_NESTING))
    return refused(refusal(400, rpc_code::PARSE_ERROR,
                           "Parse error: the message nests more than " + std::to_string(MAX_NESTING) + " levels deep"));
  json message = json::parse(body, nullptr, false);
  if (message.is_discarded())
    return refused(refusal(400, rpc_code::PARSE_ERROR, "Parse error: the body is not a JSON text in UTF-8"));
  if (message.is_array()) return route_batch(head, message, body, exchange);
  if (!message.is_object()) return refused(invalid("not an object"));

  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method == message.end()) {
    // We send no requests, so a response has nothing to answer.
    if (message.contains("result") || message.contains("error")) return accepted();
    return refused(invalid("\"method\" must be a string", id != message.end() && valid_id(*id) ? *id : json()));
  }
  if (id == message.end()) {
    // A notification: acted on in its session; without one there is nothing it could refer to.
    if (head.session_id) {
      auto channel = session(head);
      if (!channel) return refused(channel.error());
      const json params = message.value("params", json());
      if (*method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
        // The cancelled request's exchange ends unanswered, as the server writes nothing more of it.
        if (auto cancelled = (*channel)->forget(dump_json(params["requestId"]))) cancelled->deliver({}, true);
      }
      (*channel)->handle(body);
    }
    return accepted();
  }
  if (!valid_id(*id)) return refused(invalid("\"id\" must be a string or an integer"));
  if (!method->is_string()) return refused(invalid("\"method\" must be a string", *id));
  const std::string& name = method->get_ref<const std::string&>();
  const json params = message.value("params", json::object());
  const bool stream = wants_stream(head, message);

  if (name == "initialize") return initialize(message, body, exchange, stream);
  if (head.session_id) {
    auto channel = session(head);
    if (!channel) return refused(channel.error());
    if (head.protocol_version &&
        std::ranges::find(stateless::SUPPORTED_VERSIONS, *head.protocol_version) == stateless::SUPPORTED_VERSIONS.end())
      return refused(invalid(
          "the MCP-Protocol-Version header names a revision this server does not serve: " + *head.protocol_version,
          *id));
    std::uint64_t internal;
    {
      std::lock_guard lock(mutex_);
      internal = ++next_id_;
    }
    return submit(**channel, *channel, std::move(message), body, exchange, stream, internal);
  }
  if (stateless::speaks_stateless(name, params.is_object() ? params : json::object()) ||
      head.protocol_version == stateless::REVISION) {
    if (auto mismatch = check_stateless_headers(head, *id, name, params.is_object() ? params : json::object()))
      return refused(std::move(*mismatch));
    std::uint64_t internal;
    {
      std::lock_guard lock(mutex_);
      internal = ++next_id_;
    }
    return submit(*stateless_, stateless_, std::move(message), body, exchange, stream, internal);
  }
  return refused(
      invalid("the Mcp-Session-Id header is required: begin with initialize, or send the request with "
              "its protocol version in _meta",
              *id));
}

Routed Router::initialize(const json& message, std::string_view body, const std::shared_ptr<Exchange>& exchange,
                          bool stream) {
  std::shared_ptr<Channel> evicted;
  std::string session_id;
  auto channel = std::make_shared<Channel>(false);
  {
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= limits_.sessions) {
      // The least recently used idle session makes room; a session with a request in flight stays.
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->second->idle() && (oldest == sessions_.end() || it->second->last_used() < oldest->second->last_used()))
          oldest = it;
      if (oldest == sessions_.end()) {
        Refusal out = refusal(503, rpc_code::INVALID_REQUEST, "Service unavailable: too many sessions");
        out.headers.emplace_back("Retry-After", "1");
        return refused(std::move(out));
      }
      evicted = std::move(oldest->second);
      sessions_.erase(oldest);
    }
  }
  if (evicted) evicted->server().stop_answering();
  evicted.reset();  // its calls are finished: it was idle

  auto pool = WorkerPool::start(SESSION_THREADS);
  if (!pool) {
    Refusal out = refusal(503, rpc_code::INTERNAL_ERROR, "Service unavailable: " + pool.error());
    out.headers.emplace_back("Retry-After", "1");
    return refused(std::move(out));
  }
  channel->attach(std::make_unique<Server>(catalogue_, engine_, *channel, std::move(*pool)));
  const json params = message.value("params", json::object());
  const json requested = params.is_object() ? params.value("protocolVersion", json()) : json();
  channel->revision =
      negotiate_revision(requested.is_string() ? requested.get_ref<const std::string&>() : OWN_PROTOCOL_REVISION);

  Routed out = submit(*channel, channel, message, body, exchange, stream, 0);
  if (out.kind == Routed::Kind::Pending && channel->server().initialized()) {
    session_id = new_session_id();
    std::lock_guard lock(mutex_);
    sessions_.emplace(session_id, channel);
    out.session_id = session_id;
  }
  return out;
}

Routed Router::route_batch(const RequestHead& head, const json& messages, std::string_view body,
                           const std::shared_ptr<Exchange>& exchange) {
  if (!head.session_id) return refused(invalid("batches are not supported"));
  auto found = session(head);
  if (!found) return refused(found.error());
  const std::shared_ptr<Channel>& channel = *found;
  if (channel->revision != BATCH_REVISION) return refused(invalid("batches are not supported"));
  if (messages.empty()) return refused(invalid("the batch is empty"));
  std::vector<std::string> keys;
  for (const json& element : messages) {
    if (!element.is_object() || !element.contains("method") || !element.contains("id") || !valid_id(element["id"]))
      continue;
    const std::string key = dump_json(element["id"]);
    if (!channel->expect(key, Channel::Pending{exchange, element["id"], std::nullopt, {}})) {
      for (const std::string& taken : keys) (void)channel->forget(taken);
      return refused(invalid("the id " + key + " belongs to a request still running"));
    }
    keys.push_back(key);
  }
  channel->handle(body);
  if (keys.empty()) return accepted();
  Routed out;
  out.kind = Routed::Kind::Pending;
  out.stream = wants_stream(head, json::object());
  out.ticket = Ticket{channel, keys.front(), json::parse(keys.front())};
  return out;
}

void Router::drop(const Ticket& ticket) {
  const auto channel = ticket.channel.lock();
  if (!channel || !channel->forget(ticket.key)) return;
  channel->handle(
      dump_json(json{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"reason", "the client closed its connection"}, {"requestId", ticket.server_id}}}}));
}

}  // namespace brisel::mcp::http

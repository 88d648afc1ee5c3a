// Envelope routing between HTTP exchanges and the MCP servers.
#include "mcp/http/router.h"

#include "mcp/http/channel.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "mcp/json_text.h"
#include "mcp/mcp_error.h"
#include "mcp/server.h"
#include "mcp/stateless_era.h"

namespace brisel::mcp::http {

using nlohmann::json;

namespace {

const json EMPTY_OBJECT = json::object();

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// The code other JSON-RPC protocols give a request that its client cancelled. Its client reads
// no answer to it; the body is there because an HTTP request is never answered without one.
constexpr std::int32_t REQUEST_CANCELLED = -32800;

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

Refusal refusal_of(unsigned status, const json& id, const ProtocolError& error) {
  Refusal out;
  out.status = status;
  out.body = error_reply(id, error);
  return out;
}

Refusal busy(std::string message, std::chrono::seconds retry_after) {
  Refusal out = refusal(503, rpc_code::INVALID_REQUEST, "Service unavailable: " + std::move(message));
  out.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(retry_after.count(), 1)));
  return out;
}

// Registers a request and hands it to the channel's server with the reply that takes its
// answer to `exchange`.
Routed submit(Channel& channel, const std::shared_ptr<Channel>& owner, const ParsedMessage& parsed,
              const std::shared_ptr<Exchange>& exchange, bool stream, std::uint64_t internal) {
  const json& client_id = parsed.message.at("id");
  Channel::Pending pending;
  pending.exchange = exchange;
  pending.client_id = client_id;
  std::string key;
  if (channel.shared()) {
    // Not JSON text, so never the same as a session's keys; clients' tokens never meet either.
    key = "#" + std::to_string(internal);
  } else {
    key = dump_json(client_id);
    if (const json* token = progress_token(parsed.message)) pending.token_key = dump_json(*token);
  }
  auto reply = channel.reply_for(exchange, {key}, true);
  pending.reply = reply;
  if (!channel.expect(key, std::move(pending)))
    return refused(invalid("the id or progress token " + key + " belongs to a request still running", client_id));
  channel.handle(parsed, reply);
  Routed out;
  out.kind = Routed::Kind::Pending;
  out.stream = stream;
  out.ticket = Ticket{owner, {key}};
  return out;
}

}  // namespace

Router::Router(const Catalogue& catalogue, std::shared_ptr<Engine> engine, std::unique_ptr<WorkerPool> pool,
               Limits limits)
    : catalogue_(catalogue),
      engine_(std::move(engine)),
      limits_(limits),
      pool_(std::move(pool)),
      stateless_(std::make_shared<Channel>(true)) {
  stateless_->open(catalogue_, engine_, pool_);
}

Router::~Router() {
  stop();
  std::lock_guard lock(mutex_);
  sessions_.clear();
  retired_.clear();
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

std::uint64_t Router::next_internal_id() {
  std::lock_guard lock(mutex_);
  return ++next_id_;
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

std::vector<std::shared_ptr<Channel>> Router::sweep(Clock::time_point now) {
  std::erase_if(retired_, [](const std::shared_ptr<Channel>& channel) { return channel->quiet(); });
  std::vector<std::shared_ptr<Channel>> expired;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!it->second->in_flight() && now - it->second->last_used() > limits_.session_idle_time) {
      expired.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void Router::retire(std::vector<std::shared_ptr<Channel>> ended, std::string_view why) {
  if (ended.empty()) return;
  const ProtocolError error = plain_error(SESSION_NOT_FOUND, "Session ended: " + std::string(why));
  for (const auto& channel : ended) channel->end(error);
  std::lock_guard lock(mutex_);
  for (auto& channel : ended) retired_.push_back(std::move(channel));
}

std::expected<std::shared_ptr<Channel>, Refusal> Router::session(const RequestHead& head, const json& id) {
  std::shared_ptr<Channel> channel;
  std::vector<std::shared_ptr<Channel>> expired;
  {
    std::lock_guard lock(mutex_);
    expired = sweep(Clock::now());
    if (const auto found = sessions_.find(*head.session_id); found != sessions_.end()) channel = found->second;
  }
  retire(std::move(expired), "it was idle too long");
  if (!channel)
    return std::unexpected(refusal(404, SESSION_NOT_FOUND, "Session not found: start a new one with initialize", id));
  // The header names the revision the client speaks; the session speaks the one it agreed.
  if (head.protocol_version && *head.protocol_version != channel->revision)
    return std::unexpected(
        refusal_of(400, id, stateless::session_version_mismatch(*head.protocol_version, channel->revision)));
  channel->touch();
  return channel;
}

Routed Router::route(const RequestHead& head, std::string_view body, const std::shared_ptr<Exchange>& exchange) {
  if (head.method == "DELETE") return end_session(head);
  if (nests_deeper_than(body, MAX_NESTING)) return refused(refusal_of(400, nullptr, too_deep_error()));
  ParsedMessage parsed;
  try {
    parsed = parse_message(body);
  } catch (const json::exception&) {
    return refused(refusal(400, rpc_code::PARSE_ERROR, "Parse error: the body is not a JSON text in UTF-8"));
  }
  const json& message = parsed.message;
  if (message.is_array()) return route_batch(head, parsed, exchange);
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
      auto channel = session(head, nullptr);
      if (!channel) return refused(channel.error());
      const json params = message.value("params", json());
      if (*method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
        // The cancelled request's exchange is answered now, as the server writes nothing more of it.
        const json& cancelled_id = params["requestId"];
        if (auto cancelled = (*channel)->forget(dump_json(cancelled_id)).exchange)
          cancelled->deliver(
              error_reply(cancelled_id, plain_error(REQUEST_CANCELLED, "Request cancelled: the client cancelled it")),
              true);
      }
      (*channel)->notify(parsed);
    }
    return accepted();
  }
  if (!valid_id(*id)) return refused(invalid("\"id\" must be a string or an integer"));
  if (!method->is_string()) return refused(invalid("\"method\" must be a string", *id));
  const std::string& name = method->get_ref<const std::string&>();
  const auto found = message.find("params");
  const json& params = found != message.end() && found->is_object() ? *found : EMPTY_OBJECT;
  const bool stream = wants_stream(head, message);
  // A request of the stateless revision says so in its envelope or its header.
  const bool stateless = stateless::speaks_stateless(name, params) || head.protocol_version == stateless::REVISION;

  if (name == "initialize" && !stateless) return initialize(parsed, exchange, stream);
  if (head.session_id) {
    auto channel = session(head, *id);
    if (!channel) return refused(channel.error());
    return submit(**channel, *channel, parsed, exchange, stream, next_internal_id());
  }
  if (stateless) return route_stateless(head, parsed, exchange, stream);
  return refused(
      invalid("the Mcp-Session-Id header is required: begin with initialize, or send the request with "
              "its protocol version in _meta",
              *id));
}

Routed Router::route_stateless(const RequestHead& head, const ParsedMessage& parsed,
                               const std::shared_ptr<Exchange>& exchange, bool stream) {
  const json& message = parsed.message;
  const json& id = message.at("id");
  const std::string& name = message.at("method").get_ref<const std::string&>();
  const auto found = message.find("params");
  const json& params = found != message.end() && found->is_object() ? *found : EMPTY_OBJECT;
  if (auto mismatch = check_stateless_headers(head, id, name, params)) return refused(std::move(*mismatch));
  // What the server would answer with an error is refused here already, with the HTTP status
  // that this revision gives it: a malformed envelope or another revision is a bad request,
  // a method it does not have is not found.
  if (auto error = stateless::check_envelope(params)) return refused(refusal_of(400, id, *error));
  if (!stateless::serves(name, catalogue_.offers_tasks()))
    return refused(refusal_of(404, id, plain_error(rpc_code::METHOD_NOT_FOUND, "Method not found: " + name)));
  return submit(*stateless_, stateless_, parsed, exchange, stream, next_internal_id());
}

Routed Router::initialize(const ParsedMessage& parsed, const std::shared_ptr<Exchange>& exchange, bool stream) {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Channel>> expired;
  std::string making_room;  // the session that gives way once this one has begun
  std::optional<Refusal> full;
  {
    std::lock_guard lock(mutex_);
    expired = sweep(now);
    if (sessions_.size() >= limits_.sessions) {
      // Only a session neither busy nor used lately gives way, the least recently used first.
      std::optional<Clock::time_point> oldest;
      std::optional<Clock::duration> soonest;
      for (const auto& [id, channel] : sessions_) {
        if (channel->in_flight()) continue;
        const auto used = channel->last_used();
        if (now - used < limits_.session_kept_time) {
          const auto wait = used + limits_.session_kept_time - now;
          if (!soonest || wait < *soonest) soonest = wait;
        } else if (!oldest || used < *oldest) {
          oldest = used;
          making_room = id;
        }
      }
      if (making_room.empty())
        full = busy("every session is in use",
                    std::chrono::ceil<std::chrono::seconds>(soonest.value_or(limits_.session_kept_time)));
    }
  }
  retire(std::move(expired), "it was idle too long");
  if (full) return refused(std::move(*full));

  auto channel = std::make_shared<Channel>(false);
  channel->open(catalogue_, engine_, pool_);
  const json params = parsed.message.value("params", json::object());
  const json requested = params.is_object() ? params.value("protocolVersion", json()) : json();
  channel->revision =
      negotiate_revision(requested.is_string() ? requested.get_ref<const std::string&>() : OWN_PROTOCOL_REVISION);

  Routed out = submit(*channel, channel, parsed, exchange, stream, 0);
  if (out.kind != Routed::Kind::Pending || !channel->server().initialized()) return out;
  std::vector<std::shared_ptr<Channel>> evicted;
  {
    std::lock_guard lock(mutex_);
    // Requests are routed one at a time, so the session chosen is still the one to go.
    if (const auto found = sessions_.find(making_room); found != sessions_.end()) {
      evicted.push_back(std::move(found->second));
      sessions_.erase(found);
    }
    out.session_id = new_session_id();
    sessions_.emplace(*out.session_id, channel);
  }
  retire(std::move(evicted), "a new session took its place");
  return out;
}

Routed Router::end_session(const RequestHead& head) {
  if (!head.session_id) return refused(invalid("DELETE ends a session: the Mcp-Session-Id header names it"));
  auto found = session(head, nullptr);
  if (!found) return refused(found.error());
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(*head.session_id);
  }
  retire({std::move(*found)}, "its client ended it");
  Routed out = accepted();
  out.status = 204;
  return out;
}

Routed Router::route_batch(const RequestHead& head, const ParsedMessage& parsed,
                           const std::shared_ptr<Exchange>& exchange) {
  const json& messages = parsed.message;
  if (!head.session_id) return refused(invalid("batches are not supported"));
  auto found = session(head, nullptr);
  if (!found) return refused(found.error());
  const std::shared_ptr<Channel>& channel = *found;
  if (channel->revision != BATCH_REVISION) return refused(invalid("batches are not supported"));
  if (messages.empty()) return refused(invalid("the batch is empty"));
  std::vector<std::string> keys;
  for (const json& element : messages) {
    if (!element.is_object() || !element.contains("method") || !element.contains("id") || !valid_id(element["id"]))
      continue;
    const std::string key = dump_json(element["id"]);
    if (!channel->expect(key, Channel::Pending{exchange, element["id"], {}, {}})) {
      for (const std::string& taken : keys) (void)channel->forget(taken);
      return refused(invalid("the id " + key + " belongs to a request still running"));
    }
    keys.push_back(key);
  }
  const bool requests = !keys.empty();
  std::optional<Ticket> ticket;
  if (requests) ticket = Ticket{channel, keys};
  // The members' progress is not sent: one exchange cannot say whose it is.
  auto reply = channel->reply_for(exchange, std::move(keys), false);
  channel->handle(parsed, reply);
  // A batch of nothing but notifications and responses has no answer; one whose elements are
  // all invalid is answered at once with their errors.
  if (!requests && !reply->answered()) return accepted();
  Routed out;
  out.kind = Routed::Kind::Pending;
  out.stream = wants_stream(head, json::object());
  out.ticket = std::move(ticket);
  return out;
}

void Router::drop(const Ticket& ticket) {
  const auto channel = ticket.channel.lock();
  if (!channel) return;
  for (const std::string& key : ticket.keys) {
    Channel::Pending pending = channel->forget(key);
    if (!pending.exchange) continue;
    if (const auto reply = pending.reply.lock()) {
      reply->cancel();
      continue;
    }
    // A batch's member: cancelled by its id, as its client would.
    ParsedMessage cancel;
    cancel.message = {{"jsonrpc", "2.0"},
                      {"method", "notifications/cancelled"},
                      {"params", {{"reason", "the client closed its connection"}, {"requestId", pending.client_id}}}};
    channel->notify(cancel);
  }
}

}  // namespace brisel::mcp::http

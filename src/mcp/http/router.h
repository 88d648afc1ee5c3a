// Envelope routing: which MCP server a request's body goes to, with a reply that takes what
// the server answers to the HTTP exchange that brought the request.
//
// Requests of the stateless revision share one Server. Their ids (and progress tokens) are
// theirs alone: the server neither refuses nor cancels a call by its id, so two clients that
// both number their requests from 1 never meet. A handshake-era client gets a Server of its
// own per `initialize`, named by the Mcp-Session-Id header; its ids are its own, and a second
// request under the id of one still running is refused. All Servers share the one Engine,
// which runs their calls one at a time, and one pool of threads, so an idle session costs none.
//
// A session ends when its client sends DELETE, when it has been idle for longer than the
// limit, or when a new one needs its place: only a session idle for a while makes room, the
// least recently used first; a session with a call in flight or used just now never does,
// and the newcomer is refused instead (503).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/http/checks.h"
#include "mcp/http/settings.h"
#include "mcp/json_text.h"
#include "mcp/worker_pool.h"

namespace brisel::mcp::http {

/// Where the messages of one request go, on whatever thread the server writes them.
class Exchange {
 public:
  virtual ~Exchange() = default;
  /// A progress notification of the request or, `last`, its answer (an error when its client
  /// cancelled it or its session ended first: a request is never left without a body).
  virtual void deliver(std::string message, bool last) = 0;
};

class Channel;

/// What the transport keeps of a request in flight, to drop it when its client goes.
struct Ticket {
  std::weak_ptr<Channel> channel;
  /// The request's among those in flight in the channel: a batch's, one for each member.
  std::vector<std::string> keys;
};

/// What became of a request's body.
struct Routed {
  enum class Kind { Refused, Accepted, Pending };
  Kind kind = Kind::Refused;
  Refusal refusal;                        ///< for Refused
  unsigned status = 202;                  ///< Accepted: 202, or 204 for a session ended by DELETE
  bool stream = false;                    ///< Pending: progress may come before the answer
  std::optional<std::string> session_id;  ///< Pending: the session that an initialize began
  std::optional<Ticket> ticket;           ///< Pending
};

class Router {
 public:
  /// `pool` runs the tool calls of every session and of the stateless revision.
  Router(const Catalogue& catalogue, std::shared_ptr<Engine> engine, std::unique_ptr<WorkerPool> pool, Limits limits);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// Routes one request (a POST's body, or a DELETE) whose header fields passed check_head.
  /// For a Pending request, `exchange` receives its messages, possibly before this returns.
  Routed route(const RequestHead& head, std::string_view body, const std::shared_ptr<Exchange>& exchange);
  /// The client of a pending request has gone: the request (each call of a batch) is
  /// cancelled as a notifications/cancelled for it would cancel it, and nothing more of it is
  /// delivered.
  void drop(const Ticket& ticket);
  /// Nothing more is answered; running calls are cancelled.
  void stop();

  std::size_t session_count();

 private:
  using Clock = std::chrono::steady_clock;

  Routed route_batch(const RequestHead& head, const ParsedMessage& parsed, const std::shared_ptr<Exchange>& exchange);
  Routed route_stateless(const RequestHead& head, const ParsedMessage& parsed,
                         const std::shared_ptr<Exchange>& exchange, bool stream);
  Routed initialize(const ParsedMessage& parsed, const std::shared_ptr<Exchange>& exchange, bool stream);
  Routed end_session(const RequestHead& head);
  /// The session the request names, used now; refused when there is none or the request's
  /// MCP-Protocol-Version is not the session's. `id` is the request's, for the refusal.
  std::expected<std::shared_ptr<Channel>, Refusal> session(const RequestHead& head, const nlohmann::json& id);
  /// Takes the sessions idle beyond the limit out of the table and forgets ended ones whose
  /// calls have all finished; the mutex is held. Returns the ones to end.
  std::vector<std::shared_ptr<Channel>> sweep(Clock::time_point now);
  /// Answers what is in flight in a session taken out of the table and keeps it until its
  /// running calls have finished, so that no thread ever waits for them.
  void retire(std::vector<std::shared_ptr<Channel>> ended, std::string_view why);
  std::uint64_t next_internal_id();
  std::string new_session_id();

  const Catalogue& catalogue_;
  std::shared_ptr<Engine> engine_;
  Limits limits_;
  // Before the channels: their servers' pools run on its threads until they are gone.
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<Channel> stateless_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Channel>> sessions_;
  std::vector<std::shared_ptr<Channel>> retired_;  ///< ended, calls still running
  std::uint64_t next_id_ = 0;
};

}  // namespace brisel::mcp::http

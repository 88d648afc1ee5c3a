// Envelope routing: which MCP server a request's body goes to, and which HTTP exchange each
// message the server writes belongs to.
//
// Requests of the stateless revision share one Server. Their ids (and progress tokens) are
// replaced by ids of our own on the way in and restored on the way out, so two clients that
// both number their requests from 1 never meet. A handshake-era client gets a Server of its
// own per `initialize`, named by the Mcp-Session-Id header; its ids are its own, and a second
// request under the id of one still running is refused. All Servers share the one Engine,
// which runs their calls one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/http/checks.h"
#include "mcp/http/settings.h"
#include "mcp/worker_pool.h"

namespace brisel::mcp::http {

/// Where the messages of one request go, on whatever thread the server writes them.
class Exchange {
 public:
  virtual ~Exchange() = default;
  /// A progress notification of the request or, `last`, its answer. An empty last message
  /// means the request ends unanswered: its client cancelled it.
  virtual void deliver(std::string message, bool last) = 0;
};

class Channel;

/// What the transport keeps of a request in flight, to drop it when its client goes.
struct Ticket {
  std::weak_ptr<Channel> channel;
  std::string key;           ///< the id as the server knows it, as JSON text
  nlohmann::json server_id;  ///< the same id as a value
};

/// What became of a request's body.
struct Routed {
  enum class Kind { Refused, Accepted, Pending };
  Kind kind = Kind::Refused;
  Refusal refusal;                        ///< for Refused
  bool stream = false;                    ///< Pending: progress may come before the answer
  std::optional<std::string> session_id;  ///< Pending: the session that an initialize began
  std::optional<Ticket> ticket;           ///< Pending
};

class Router {
 public:
  /// `stateless_pool` runs the tool calls of the stateless revision.
  Router(const Catalogue& catalogue, std::shared_ptr<Engine> engine, std::unique_ptr<WorkerPool> stateless_pool,
         Limits limits);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// Routes one request body whose header fields passed check_head. For a Pending request,
  /// `exchange` receives its messages, possibly before this returns.
  Routed route(const RequestHead& head, std::string_view body, const std::shared_ptr<Exchange>& exchange);
  /// The client of a pending request has gone: the request is cancelled as a
  /// notifications/cancelled for it would cancel it, and nothing more of it is delivered.
  void drop(const Ticket& ticket);
  /// Nothing more is answered; running calls are cancelled.
  void stop();

  std::size_t session_count();

 private:
  Routed route_batch(const RequestHead& head, const nlohmann::json& messages, std::string_view body,
                     const std::shared_ptr<Exchange>& exchange);
  Routed initialize(const nlohmann::json& message, std::string_view body, const std::shared_ptr<Exchange>& exchange,
                    bool stream);
  std::expected<std::shared_ptr<Channel>, Refusal> session(const RequestHead& head);
  std::string new_session_id();

  const Catalogue& catalogue_;
  std::shared_ptr<Engine> engine_;
  Limits limits_;
  std::shared_ptr<Channel> stateless_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Channel>> sessions_;
  std::uint64_t next_id_ = 0;
};

/// The id at the start of a result as the server writes it (`{"id":...,`), as JSON text;
/// empty when the text does not start so.
std::string_view leading_id(std::string_view message);

}  // namespace brisel::mcp::http

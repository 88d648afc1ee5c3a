// One MCP Server behind the HTTP transport (a handshake session, or the stateless revision's
// one) and the requests in flight through it: each request's reply sends what the server
// answers to the exchange that brought it, while the request is still in flight.
#pragma once

#include <atomic>
#include <chrono>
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
#include "mcp/http/router.h"
#include "mcp/json_text.h"
#include "mcp/mcp_error.h"
#include "mcp/reply.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "mcp/worker_pool.h"

namespace brisel::mcp::http {

class Channel {
 public:
  /// `shared`: every client of the stateless revision uses it, so ids are their own alone.
  explicit Channel(bool shared) : shared_(shared) {}
  ~Channel() { server_.reset(); }

  /// Starts the server, its calls on `threads`.
  void open(const Catalogue& catalogue, std::shared_ptr<Engine> engine, const std::shared_ptr<WorkerPool>& threads);
  Server& server() { return *server_; }
  bool shared() const { return shared_; }

  struct Pending {
    std::shared_ptr<Exchange> exchange;
    nlohmann::json client_id;
    std::string token_key;       ///< the progress token as JSON text, where ids are the session's
    std::weak_ptr<Reply> reply;  ///< the request's own (none for a batch's members)
  };

  /// The reply that sends to `exchange` what the server answers to the requests under `keys`
  /// (its progress too when `progress`) while one of them is still in flight; with no keys,
  /// whatever comes.
  class ExchangeReply;
  std::shared_ptr<ExchangeReply> reply_for(std::shared_ptr<Exchange> exchange, std::vector<std::string> keys,
                                           bool progress);

  /// Registers a request under `key`; false when that id or token is in flight already.
  bool expect(const std::string& key, Pending pending);
  /// Forgets a request; what it was, with an exchange when it was still in flight.
  Pending forget(const std::string& key);
  /// True while a request of it waits for its answer.
  bool in_flight();
  /// When a request of it last came or was answered.
  std::chrono::steady_clock::time_point last_used();
  void touch();
  /// Hands a message (or batch) to the server with its reply; one at a time, as the server
  /// reads them.
  void handle(const ParsedMessage& parsed, const ReplyPtr& reply);
  /// Hands a notification to the server; nothing it might answer goes anywhere.
  void notify(const ParsedMessage& parsed);
  /// The session has ended: every request in flight is answered with `error`, and nothing
  /// more of its calls is written.
  void end(const ProtocolError& error);
  /// True once none of its calls is queued or running: dropping it then waits for nothing.
  bool quiet() { return pool_->idle(); }

  std::string revision;  ///< the revision an initialize agreed; set before the session is shared

 private:
  /// Takes a request out of those in flight; the mutex is held.
  Pending take(const std::string& key);

  /// The server's line output, which nothing here uses: every message comes with its reply.
  class NoLines final : public MessageSink {
   public:
    bool write(std::string_view) override { return true; }
  };

  bool shared_;
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::string> by_token_;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
  std::mutex handle_mutex_;
  NoLines no_lines_;
  WorkerPool* pool_ = nullptr;  ///< the server's
  std::unique_ptr<Server> server_;
};

class Channel::ExchangeReply final : public Reply {
 public:
  ExchangeReply(Channel& channel, std::shared_ptr<Exchange> exchange, std::vector<std::string> keys, bool progress)
      : channel_(channel), exchange_(std::move(exchange)), keys_(std::move(keys)), progress_(progress) {}
  /// True once its answer has gone to the exchange.
  bool answered() const { return answered_; }

 protected:
  void send(std::string message, bool last) override;

 private:
  // The channel outlives its replies: its server waits for every call before it goes.
  Channel& channel_;
  std::shared_ptr<Exchange> exchange_;
  std::vector<std::string> keys_;
  bool progress_;
  std::atomic<bool> answered_{false};
};

}  // namespace brisel::mcp::http

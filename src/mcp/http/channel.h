// One MCP Server behind the HTTP transport (a handshake session, or the stateless revision's
// one) and the requests in flight through it: each message the server writes goes to the
// exchange of the request it belongs to.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/http/router.h"
#include "mcp/mcp_error.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "mcp/worker_pool.h"

namespace brisel::mcp::http {

class Channel final : public MessageSink {
 public:
  /// `rewrite`: the server sees ids of our own, restored on the way out.
  explicit Channel(bool rewrite) : rewrite_(rewrite) {}
  ~Channel() override { server_.reset(); }

  /// Starts the server, its calls on `threads`.
  void open(const Catalogue& catalogue, std::shared_ptr<Engine> engine, const std::shared_ptr<WorkerPool>& threads);
  Server& server() { return *server_; }
  bool rewrites() const { return rewrite_; }

  struct Pending {
    std::shared_ptr<Exchange> exchange;
    nlohmann::json client_id;
    std::optional<nlohmann::json> client_token;  ///< set when the token was replaced
    std::string token_key;
  };

  /// Registers a request under `key`; false when that id or token is in flight already.
  bool expect(const std::string& key, Pending pending);
  /// Forgets a request; its exchange when it was still in flight.
  std::shared_ptr<Exchange> forget(const std::string& key);
  /// True while a request of it waits for its answer.
  bool in_flight();
  /// When a request of it last came or was answered.
  std::chrono::steady_clock::time_point last_used();
  void touch();
  /// Hands a message to the server; one at a time, as the server reads them.
  void handle(std::string_view text);
  /// Hands a batch to the server. An answer written while it is read that names none of the
  /// requests in flight (the errors of elements that are no requests, their id null) goes to
  /// `exchange`; true when one did.
  bool handle_batch(std::string_view text, const std::shared_ptr<Exchange>& exchange);
  /// The session has ended: every request in flight is answered with `error`, and nothing
  /// more of its calls is written.
  void end(const ProtocolError& error);
  /// True once none of its calls is queued or running: dropping it then waits for nothing.
  bool quiet() { return pool_->idle(); }

  std::string revision;  ///< the revision an initialize agreed; set before the session is shared

  bool write(std::string_view message) override;

 private:
  /// Takes a request out of those in flight; the mutex is held.
  Pending take(const std::string& key);

  bool rewrite_;
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::string> by_token_;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
  std::shared_ptr<Exchange> unclaimed_;  ///< for handle_batch
  std::thread::id reading_;              ///< the thread in handle_batch
  std::mutex handle_mutex_;
  WorkerPool* pool_ = nullptr;  ///< the server's
  std::unique_ptr<Server> server_;
};

}  // namespace brisel::mcp::http

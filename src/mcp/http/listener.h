// The HTTP listener of brisel-mcp: connections, limits, TLS and the answers' framing. The only
// translation unit that includes Boost.Beast and Asio, which compile slowly.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/http/settings.h"
#include "mcp/worker_pool.h"

namespace brisel::mcp::http {

class HttpServer {
 public:
  /// Binds and prepares TLS; nothing is served until run. `pool` runs the stateless
  /// revision's tool calls.
  static std::expected<std::unique_ptr<HttpServer>, std::string> start(const HttpSettings& settings,
                                                                       const Catalogue& catalogue,
                                                                       std::shared_ptr<Engine> engine,
                                                                       std::unique_ptr<WorkerPool> pool);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  /// The endpoint's address, as a client writes it.
  std::string url() const;
  /// Serves on the calling thread until stop, or until SIGTERM or SIGINT when `on_signals`.
  void run(bool on_signals = false);
  /// Ends run; callable from any thread.
  void stop();
  /// Connections open now.
  std::size_t connections() const;
  /// Entries in the table of open connections that the accept loop chooses from when full;
  /// back to zero once every connection has closed.
  std::size_t tracked_connections() const;

  /// What the connections share; defined beside them.
  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// `brisel-mcp --http`: checks the options, serves until SIGTERM or SIGINT (Ctrl-C or Ctrl-Break
/// on Windows). The exit status: `EXIT_OK` after a signal, `EXIT_USAGE` for a set-up refused,
/// `EXIT_FAILED` when the address cannot be bound.
int serve_http(const HttpOptions& options, const Catalogue& catalogue, std::shared_ptr<Engine> engine,
               std::unique_ptr<WorkerPool> pool);

}  // namespace brisel::mcp::http

// Connections of the HTTP transport on Boost.Beast: one I/O thread runs every connection, and
// the MCP servers' threads hand their messages to it.
#include "mcp/http/listener.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/stop_requests.h"
#include "mcp/http/checks.h"
#include "mcp/http/router.h"
#include "mcp/http/sse.h"

namespace brisel::mcp::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

/// How long a refused client gets to take its 503 before the connection is closed anyway.
constexpr std::chrono::seconds BUSY_WRITE_TIME{5};

std::optional<std::string> field(const bhttp::request<bhttp::string_body>& request, bhttp::field name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string(found->value());
}

std::optional<std::string> field(const bhttp::request<bhttp::string_body>& request, std::string_view name) {
  const auto found = request.find(beast::string_view(name.data(), name.size()));
  if (found == request.end()) return std::nullopt;
  return std::string(found->value());
}

RequestHead head_of(const bhttp::request<bhttp::string_body>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.host = field(request, bhttp::field::host);
  head.origin = field(request, bhttp::field::origin);
  head.authorization = field(request, bhttp::field::authorization);
  head.content_type = field(request, bhttp::field::content_type);
  head.accept = field(request, bhttp::field::accept);
  head.protocol_version = field(request, "MCP-Protocol-Version");
  head.mcp_method = field(request, "Mcp-Method");
  head.mcp_name = field(request, "Mcp-Name");
  head.session_id = field(request, "Mcp-Session-Id");
  return head;
}

template <class Message>
std::string text_of(const Message& message) {
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

/// A connection as the accept loop sees it: one waiting between requests may make room.
class Idler {
 public:
  virtual ~Idler() = default;
  /// Since when it has waited for a next request; empty while a request is read or runs.
  virtual std::optional<std::chrono::steady_clock::time_point> idle_since() const = 0;
  virtual void evict() = 0;
};

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpSettings& settings, const Catalogue& catalogue, std::shared_ptr<Engine> engine,
       std::unique_ptr<WorkerPool> pool)
      : settings(settings), router(catalogue, std::move(engine), std::move(pool), settings.limits) {}

  void accept();
  void refuse_busy(tcp::socket socket);
  /// At the limit, a new client takes the place of the connection idle the longest; false when
  /// every connection is busy.
  bool make_room();

  // Declared first: connections still held by queued handlers count down as they go.
  std::atomic<std::size_t> open{0};
  net::io_context io{1};
  HttpSettings settings;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::optional<Policy> policy;
  Router router;
  std::optional<net::signal_set> signals;
  std::vector<std::weak_ptr<Idler>> connections;  ///< touched on the I/O thread only
};

namespace {

template <class Stream>
class Connection final : public Idler, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(HttpServer::Impl& server, Args&&... args)
      : server_(server),
        stream_(std::forward<Args>(args)...),
        idle_(stream_.get_executor()),
        write_deadline_(stream_.get_executor()) {
    ++server_.open;
  }
  ~Connection() override { --server_.open; }

  std::optional<std::chrono::steady_clock::time_point> idle_since() const override {
    if (closed_ || pending_ || !reading_first_ || buffer_.size() > 0) return std::nullopt;
    return idle_since_;
  }
  void evict() override { close(); }

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read_first();
    } else {
      beast::get_lowest_layer(stream_).expires_after(server_.settings.limits.request_time);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code error) {
        if (error) return self->close();
        self->read_first();
      });
    }
  }

 private:
  // The exchange of one request: the servers' threads post its messages to the I/O thread.
  // It keeps the connection while the request is in flight, even when nothing is read or
  // written meanwhile; the router lets it go with the answer or the drop.
  class Delivery final : public Exchange {
   public:
    Delivery(std::shared_ptr<Connection> connection, std::uint64_t serial)
        : connection_(std::move(connection)), serial_(serial) {}
    void deliver(std::string message, bool last) override {
      net::post(connection_->stream_.get_executor(),
                [connection = connection_, serial = serial_, message = std::move(message), last]() mutable {
                  connection->on_message(serial, std::move(message), last);
                });
    }

   private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t serial_;
  };

  // Waits for the first byte of the next request, or, while a request runs, for its client to
  // go away: the one read outstanding between requests.
  void read_first() {
    if (closed_) return;
    reading_first_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    if (!pending_) arm_idle();
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code error, std::size_t bytes) {
                              self->on_first(error, bytes);
                            });
  }

  void arm_idle() {
    idle_since_ = std::chrono::steady_clock::now();
    idle_.expires_after(server_.settings.limits.idle_time);
    idle_.async_wait([self = this->shared_from_this()](beast::error_code error) {
      if (!error && self->reading_first_ && !self->pending_) self->close();
    });
  }

  void on_first(beast::error_code error, std::size_t bytes) {
    reading_first_ = false;
    idle_.cancel();
    if (error) {
      // A client that goes while its request runs cancels it.
      if (pending_ && ticket_) server_.router.drop(*ticket_);
      pending_ = false;
      return close();
    }
    buffer_.commit(bytes);
    // Bytes while a request runs are the next request, read once this one is answered.
    if (!pending_) read_request();
  }

  void read_request() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.settings.limits.header_bytes));
    parser_->body_limit(server_.settings.limits.body_bytes);
    beast::get_lowest_layer(stream_).expires_after(server_.settings.limits.request_time);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
  }

  void on_read(beast::error_code error) {
    beast::get_lowest_layer(stream_).expires_never();
    if (error == bhttp::error::body_limit)
      return refuse(refusal(413, -32600,
                            "Content too large: the body exceeds " +
                                std::to_string(server_.settings.limits.body_bytes) + " bytes"),
                    true);
    if (error == bhttp::error::header_limit)
      return refuse(refusal(431, -32600, "Request header fields too large"), true);
    if (error == beast::error::timeout || error == bhttp::error::end_of_stream || error == net::error::eof ||
        error == net::error::connection_reset || error == net::error::operation_aborted)
      return close();  // a slow client's connection is closed by the timeout already
    if (error) return refuse(refusal(400, -32600, "Bad request: " + error.message()), true);

    const auto& request = parser_->get();
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    const RequestHead head = head_of(request);
    if (auto refused = check_head(head, *server_.policy)) return refuse(std::move(*refused), false);

    const std::uint64_t serial = ++serial_;
    auto delivery = std::make_shared<Delivery>(this->shared_from_this(), serial);
    pending_ = true;
    streaming_ = false;
    Routed routed = server_.router.route(head, request.body(), delivery);
    switch (routed.kind) {
      case Routed::Kind::Refused:
        pending_ = false;
        return refuse(std::move(routed.refusal), false);
      case Routed::Kind::Accepted: {
        pending_ = false;
        bhttp::response<bhttp::empty_body> response{bhttp::status::accepted, version_};
        response.keep_alive(keep_alive_);
        response.prepare_payload();
        return send(text_of(response), true);
      }
      case Routed::Kind::Pending:
        break;
    }
    ticket_ = std::move(routed.ticket);
    session_id_ = std::move(routed.session_id);
    if (routed.stream && version_ >= 11) {
      streaming_ = true;
      bhttp::response<bhttp::empty_body> response{bhttp::status::ok, version_};
      response.set(bhttp::field::content_type, "text/event-stream");
      response.set(bhttp::field::cache_control, "no-cache");
      if (session_id_) response.set("Mcp-Session-Id", *session_id_);
      response.keep_alive(keep_alive_);
      response.chunked(true);
      send(text_of(response.base()), false);
    }
    // Watch the connection while the request runs, unless the next request is here already.
    if (buffer_.size() == 0 && !reading_first_) read_first();
  }

  void on_message(std::uint64_t serial, std::string message, bool last) {
    if (serial != serial_ || !pending_ || closed_) return;
    if (streaming_) {
      if (!message.empty()) send(chunk(sse_event(message)), false);
      if (last) send(std::string(LAST_CHUNK), true);
      return;
    }
    if (!last) return;  // progress, for a client that takes no stream
    if (message.empty()) {
      bhttp::response<bhttp::empty_body> response{bhttp::status::accepted, version_};
      response.keep_alive(keep_alive_);
      response.prepare_payload();
      return send(text_of(response), true);
    }
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, version_};
    response.set(bhttp::field::content_type, "application/json");
    if (session_id_) response.set("Mcp-Session-Id", *session_id_);
    response.keep_alive(keep_alive_);
    response.body() = std::move(message);
    response.prepare_payload();
    send(text_of(response), true);
  }

  void refuse(Refusal refused, bool then_close) {
    if (then_close) keep_alive_ = false;
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(refused.status), version_};
    response.set(bhttp::field::content_type, "application/json");
    for (const auto& [name, value] : refused.headers) response.set(name, value);
    response.keep_alive(keep_alive_);
    response.body() = std::move(refused.body);
    response.prepare_payload();
    send(text_of(response), true);
  }

  // Queues bytes of the answer; `last` ends the answer to the current request.
  void send(std::string bytes, bool last) {
    outbox_.push_back(std::move(bytes));
    if (last) answered_ = true;
    if (!writing_) write_next();
  }

  void write_next() {
    if (closed_) return;
    if (outbox_.empty()) {
      writing_ = false;
      if (answered_) on_answered();
      return;
    }
    writing_ = true;
    // A client that stops reading would hold its connection for ever.
    write_deadline_.expires_after(server_.settings.limits.write_time);
    write_deadline_.async_wait([self = this->shared_from_this(), serial = ++writes_](beast::error_code error) {
      if (!error && self->writes_ == serial && self->writing_) self->close();
    });
    net::async_write(stream_, net::buffer(outbox_.front()),
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       ++self->writes_;
                       self->write_deadline_.cancel();
                       if (error) {
                         if (self->pending_ && self->ticket_) self->server_.router.drop(*self->ticket_);
                         self->pending_ = false;
                         return self->close();
                       }
                       self->outbox_.pop_front();
                       self->write_next();
                     });
  }

  void on_answered() {
    answered_ = false;
    pending_ = false;
    streaming_ = false;
    ticket_.reset();
    session_id_.reset();
    if (!keep_alive_) return close();
    if (reading_first_)
      arm_idle();
    else if (buffer_.size() > 0)
      read_request();
    else
      read_first();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_.cancel();
    write_deadline_.cancel();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  HttpServer::Impl& server_;
  Stream stream_;
  net::steady_timer idle_;
  net::steady_timer write_deadline_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool answered_ = false;
  bool reading_first_ = false;
  bool pending_ = false;
  bool streaming_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  unsigned version_ = 11;
  std::uint64_t serial_ = 0;
  std::uint64_t writes_ = 0;
  std::optional<Ticket> ticket_;
  std::optional<std::string> session_id_;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

}  // namespace

void HttpServer::Impl::refuse_busy(tcp::socket socket) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  stream->expires_after(BUSY_WRITE_TIME);
  Refusal busy = refusal(503, -32600, "Service unavailable: too many connections");
  bhttp::response<bhttp::string_body> response{bhttp::status::service_unavailable, 11};
  response.set(bhttp::field::content_type, "application/json");
  response.set(bhttp::field::retry_after, "1");
  response.keep_alive(false);
  response.body() = std::move(busy.body);
  response.prepare_payload();
  auto text = std::make_shared<std::string>(text_of(response));
  net::async_write(*stream, net::buffer(*text), [stream, text](beast::error_code, std::size_t) {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->close();
  });
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!error) {
      if (open.load() >= settings.limits.connections && !make_room()) {
        if (tls)
          socket.close(error);  // no TLS handshake is spent on a client that cannot be served
        else
          refuse_busy(std::move(socket));
      } else if (tls) {
        auto connection =
            std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls);
        connections.push_back(connection);
        connection->start();
      } else {
        auto connection = std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(socket));
        connections.push_back(connection);
        connection->start();
      }
    }
    accept();
  });
}

bool HttpServer::Impl::make_room() {
  std::erase_if(connections, [](const std::weak_ptr<Idler>& connection) { return connection.expired(); });
  std::shared_ptr<Idler> longest;
  std::chrono::steady_clock::time_point since;
  for (const auto& weak : connections) {
    auto connection = weak.lock();
    if (!connection) continue;
    if (auto idle = connection->idle_since(); idle && (!longest || *idle < since)) {
      longest = std::move(connection);
      since = *idle;
    }
  }
  if (!longest) return false;
  // Its count falls once its handlers have run; until then the new one is one over.
  longest->evict();
  return true;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->router.stop();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(const HttpSettings& settings,
                                                                          const Catalogue& catalogue,
                                                                          std::shared_ptr<Engine> engine,
                                                                          std::unique_ptr<WorkerPool> pool) {
  auto impl = std::make_unique<Impl>(settings, catalogue, std::move(engine), std::move(pool));
  if (settings.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    beast::error_code error;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                           error);
    impl->tls->use_certificate_chain_file(settings.tls->certificate, error);
    if (error) return std::unexpected("--tls-cert: cannot use " + settings.tls->certificate + ": " + error.message());
    impl->tls->use_private_key_file(settings.tls->key, ssl::context::pem, error);
    if (error) return std::unexpected("--tls-key: cannot use " + settings.tls->key + ": " + error.message());
  }
  beast::error_code error;
  const auto address = net::ip::make_address(settings.address, error);
  if (error) return std::unexpected("--http: " + settings.address + " is not an IP address");
  const tcp::endpoint endpoint{address, settings.port};
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error)
    return std::unexpected("cannot listen on " + settings.address + ":" + std::to_string(settings.port) + ": " +
                           error.message());
  impl->port = acceptor.local_endpoint().port();
  impl->policy.emplace(settings, impl->port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  const std::string& address = impl_->settings.address;
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(impl_->port) +
         std::string(ENDPOINT_PATH);
}

void HttpServer::run(bool on_signals) {
  if (on_signals) {
    impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
    impl_->signals->async_wait([this](beast::error_code error, int) {
      if (!error) stop();
    });
  }
  impl_->accept();
  impl_->io.run();
}

void HttpServer::stop() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->signals) impl->signals->cancel(ignored);
    impl->io.stop();
  });
}

std::size_t HttpServer::connections() const { return impl_->open.load(); }

int serve_http(const HttpOptions& options, const Catalogue& catalogue, std::shared_ptr<Engine> engine,
               std::unique_ptr<WorkerPool> pool) {
  const char* variable = std::getenv(std::string(TOKEN_VARIABLE).c_str());
  HttpSettings settings;
  if (auto refused =
          check_options_into(options, variable ? std::optional<std::string>(variable) : std::nullopt, settings)) {
    std::fprintf(stderr, "Error: %s\n", refused->c_str());
    return 2;
  }
  const std::weak_ptr<Engine> stopping = engine;
  auto server = HttpServer::start(settings, catalogue, std::move(engine), std::move(pool));
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().c_str());
    return settings.tls ? 2 : 1;
  }
  std::fprintf(stderr, "brisel-mcp: listening on %s\n", (*server)->url().c_str());
  std::fflush(stderr);
  // The program's own stop requests (Ctrl-Break too, on Windows): the engine gives up what it
  // runs, so that the calls are soon over and the session closed, and the server stops. Only
  // a stop ends run(), so the server outlives the one call of this.
  HttpServer& running = **server;
  platform::catch_stop_requests([&running, stopping](platform::StopRequest) {
    if (auto engine = stopping.lock()) engine->stop();
    running.stop();
  });
  running.run();
  return 0;
}

}  // namespace brisel::mcp::http

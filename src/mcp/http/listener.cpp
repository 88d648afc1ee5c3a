// Connections of the HTTP transport on Boost.Beast: one I/O thread runs every connection, and
// the MCP servers' threads hand their messages to it.
#include "mcp/http/listener.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <list>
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
#include "mcp/exit_status.h"
#include "mcp/http/checks.h"
#include "mcp/http/router.h"
#include "mcp/http/sse.h"
#include "mcp/http/tls_profile.h"

namespace brisel::mcp::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

/// How long a refused client gets to take its 503 before the connection is closed anyway.
constexpr std::chrono::seconds BUSY_WRITE_TIME{5};
/// After an answer that ends its connection, what the client still sends is read and thrown
/// away for this long, up to this much, so that its socket does not reset before the answer
/// is read.
constexpr std::chrono::seconds DRAIN_TIME{5};
constexpr std::size_t DRAIN_BYTES = 16u * 1024 * 1024;

std::optional<std::string> field(const bhttp::request_header<>& request, bhttp::field name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string(found->value());
}

std::optional<std::string> field(const bhttp::request_header<>& request, std::string_view name) {
  const auto found = request.find(beast::string_view(name.data(), name.size()));
  if (found == request.end()) return std::nullopt;
  return std::string(found->value());
}

RequestHead head_of(const bhttp::request_header<>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.host = field(request, bhttp::field::host);
  head.repeated_host = request.count(bhttp::field::host) > 1;
  head.origin = field(request, bhttp::field::origin);
  head.authorization = field(request, bhttp::field::authorization);
  head.content_type = field(request, bhttp::field::content_type);
  head.accept = field(request, bhttp::field::accept);
  head.protocol_version = field(request, "MCP-Protocol-Version");
  head.mcp_method = field(request, "Mcp-Method");
  head.mcp_name = field(request, "Mcp-Name");
  head.session_id = field(request, "Mcp-Session-Id");
  head.transfer_encoding = field(request, bhttp::field::transfer_encoding);
  head.expect = field(request, bhttp::field::expect);
  head.preflight_method = field(request, bhttp::field::access_control_request_method);
  head.preflight_headers = field(request, bhttp::field::access_control_request_headers);
  return head;
}

template <class Message>
std::string text_of(const Message& message) {
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

/// The body of a refused request: read to find where the next request starts, never kept.
struct DiscardedBody {
  using value_type = std::uint64_t;  ///< bytes thrown away
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& bytes) : bytes_(bytes) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& error) {
      error = {};
      const std::size_t size = net::buffer_size(buffers);
      bytes_ += size;
      return size;
    }
    void finish(beast::error_code& error) { error = {}; }

   private:
    value_type& bytes_;
  };
};

/// How readily a connection gives its place to a newcomer, the first most readily.
enum class Standing { Closing, Unadmitted, Idle, Busy };

/// A connection as the accept loop sees it.
class Idler {
 public:
  virtual ~Idler() = default;
  virtual Standing standing() const = 0;
  /// Since when it has stood so.
  virtual std::chrono::steady_clock::time_point since() const = 0;
  virtual void evict() = 0;
};

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpSettings& settings, const Catalogue& catalogue, std::shared_ptr<Engine> engine,
       std::unique_ptr<WorkerPool> pool)
      : settings(settings), router(catalogue, std::move(engine), std::move(pool), settings.limits) {}

  void accept();
  void refuse_busy(tcp::socket socket);
  /// Room for a new client: at the limit it takes the place of a closing connection, else of
  /// the oldest that has not passed the checks, else of the one idle the longest; false when
  /// every connection is busy.
  bool make_room();
  template <class Connection>
  void track(const std::shared_ptr<Connection>& connection);

  // Declared first: connections still held by queued handlers count down as they go.
  std::atomic<std::size_t> open{0};
  /// The open connections, each entry removed as its connection closes; touched on the I/O
  /// thread only. Weak, so that a connection that ends unclosed leaves only its control block.
  std::list<std::weak_ptr<Idler>> connections;
  std::atomic<std::size_t> tracked{0};  ///< connections.size(), for any thread
  net::io_context io{1};
  HttpSettings settings;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::optional<Policy> policy;
  Router router;
  std::optional<net::signal_set> signals;
};

namespace {

using Clock = std::chrono::steady_clock;

template <class Stream>
class Connection final : public Idler, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(HttpServer::Impl& server, Args&&... args)
      : server_(server),
        stream_(std::forward<Args>(args)...),
        deadline_(stream_.get_executor()),
        write_deadline_(stream_.get_executor()) {
    ++server_.open;
  }
  ~Connection() override { --server_.open; }

  Standing standing() const override {
    if (draining_) return Standing::Closing;
    if (!admitted_) return Standing::Unadmitted;
    if (!closed_ && !pending_ && reading_first_ && buffer_.size() == 0) return Standing::Idle;
    return Standing::Busy;
  }
  Clock::time_point since() const override {
    if (draining_) return drain_since_;
    return admitted_ ? idle_since_ : opened_;
  }
  void evict() override { close(); }

  /// Its entry in the server's table, removed when it closes.
  void enter(std::list<std::weak_ptr<Idler>>::iterator entry) { entry_ = entry; }

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read_first();
    } else {
      // A client that never sends its ClientHello holds its place only this long.
      arm(server_.settings.limits.head_time, Expiry::Close);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code error) {
        self->disarm();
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

  /// What the read deadline does when it passes.
  enum class Expiry { Close, Stall };

  void arm(std::chrono::milliseconds after, Expiry expiry) {
    timed_out_ = false;
    deadline_.expires_after(after);
    deadline_.async_wait([self = this->shared_from_this(), serial = ++deadlines_, expiry](beast::error_code error) {
      if (error || serial != self->deadlines_ || self->closed_) return;
      if (expiry == Expiry::Close) return self->close();
      // A request that stalls gets its 408 once the read it waits in has ended.
      self->timed_out_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
    });
  }
  void disarm() {
    ++deadlines_;
    deadline_.cancel();
  }

  // Waits for the first byte of the next request, or, while a request runs, for its client to
  // go away: the one read outstanding between requests.
  void read_first() {
    if (closed_) return;
    reading_first_ = true;
    if (!pending_) {
      idle_since_ = Clock::now();
      arm(wait_time(), Expiry::Close);
    }
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code error, std::size_t bytes) {
                              self->on_first(error, bytes);
                            });
  }

  // How long the next request may take to begin: a client that has passed the checks may
  // idle; a new one, or one refused, shows its request soon.
  std::chrono::milliseconds wait_time() const {
    return admitted_ ? server_.settings.limits.idle_time : server_.settings.limits.head_time;
  }

  void on_first(beast::error_code error, std::size_t bytes) {
    reading_first_ = false;
    if (draining_) {
      // The read that watched the request is the drain's first.
      drained_ += bytes;
      if (error) return close();
      return drain_more();
    }
    if (!pending_) disarm();
    if (error) {
      // A client that goes while its request runs cancels it.
      if (pending_ && ticket_) server_.router.drop(*ticket_);
      pending_ = false;
      return close();
    }
    buffer_.commit(bytes);
    // Bytes while a request runs are the next request, read once this one is answered.
    if (!pending_) return read_head();
    watch();
  }

  // While a request runs, the socket is watched for its client going away, whatever of the
  // next requests sits in the buffer already: a wait, not a read, so that it can be given up
  // when the answer has gone and the buffered request is next. Beyond what one request may
  // take, nothing more is read until this one is answered.
  void watch() {
    if (closed_ || !pending_ || watching_ || reading_first_) return;
    if (buffer_.size() >= server_.settings.limits.header_bytes + server_.settings.limits.body_bytes) return;
    watching_ = true;
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this(), serial = ++watches_](beast::error_code error) {
          if (serial != self->watches_ || self->closed_) return;
          self->watching_ = false;
          if (error) {
            if (self->pending_ && self->ticket_) self->server_.router.drop(*self->ticket_);
            self->pending_ = false;
            return self->close();
          }
          // Bytes or the end of the stream: the read tells which.
          self->read_first();
        });
  }

  void unwatch() {
    if (!watching_) return;
    watching_ = false;
    ++watches_;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
  }

  void read_head() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.settings.limits.header_bytes));
    // The body's limit is checked once the head has passed: a stranger learns nothing of it.
    // (Not boost::none: this Beast compares a Content-Length against an empty limit as over it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    arm(server_.settings.limits.head_time, Expiry::Stall);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, std::size_t) { self->on_head(error); });
  }

  /// The answer to a read that failed, or nothing when the connection just ends.
  std::optional<Refusal> read_failure(beast::error_code error) const {
    if (timed_out_) return refusal(408, -32600, "Request timeout: the request did not arrive in time");
    if (error == bhttp::error::body_limit) return too_large();
    if (error == bhttp::error::header_limit) return refusal(431, -32600, "Request header fields too large");
    if (error == bhttp::error::end_of_stream || error == net::error::eof || error == net::error::connection_reset ||
        error == net::error::operation_aborted || error == ssl::error::stream_truncated)
      return std::nullopt;
    return refusal(400, -32600, "Bad request: " + error.message());
  }

  Refusal too_large() const {
    return refusal(
        413, -32600,
        "Content too large: the body exceeds " + std::to_string(server_.settings.limits.body_bytes) + " bytes");
  }

  void on_head(beast::error_code error) {
    disarm();
    if (error) {
      auto failure = read_failure(error);
      if (!failure) return close();
      return refuse(std::move(*failure), true);
    }
    const auto& request = parser_->get();
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    head_ = head_of(request);
    cors_ = cors_headers(head_, *server_.policy);
    const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    const bool expects_continue = head_.expect && beast::iequals(*head_.expect, "100-continue") && version_ >= 11;

    auto refused = check_admission(head_, *server_.policy);
    admitted_ = !refused;
    if (!refused && parser_->content_length().value_or(0) > server_.settings.limits.body_bytes) refused = too_large();
    if (!refused) refused = check_request(head_);
    if (refused) {
      // The body is not read into memory: where the client may still send it, it is thrown
      // away after the answer, or the connection ends with the answer.
      const bool then_close = refused->closes || refused->status == 413 || (has_body && expects_continue);
      discard_body_ = has_body && !then_close;
      return refuse(std::move(*refused), then_close);
    }
    if (expects_continue) send("HTTP/1.1 100 Continue\r\n\r\n", false);
    if (parser_->is_done()) return serve();
    parser_->body_limit(server_.settings.limits.body_bytes);
    arm(server_.settings.limits.request_time, Expiry::Stall);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, std::size_t) { self->on_body(error); });
  }

  void on_body(beast::error_code error) {
    disarm();
    if (error) {
      auto failure = read_failure(error);
      if (!failure) return close();
      return refuse(std::move(*failure), true);
    }
    serve();
  }

  // The head and body have passed: the router takes the request.
  void serve() {
    const auto& request = parser_->get();
    const std::uint64_t serial = ++serial_;
    auto delivery = std::make_shared<Delivery>(this->shared_from_this(), serial);
    pending_ = true;
    streaming_ = false;
    Routed routed = server_.router.route(head_, request.body(), delivery);
    switch (routed.kind) {
      case Routed::Kind::Refused:
        pending_ = false;
        return refuse(std::move(routed.refusal), false);
      case Routed::Kind::Accepted: {
        pending_ = false;
        bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(routed.status), version_};
        decorate(response);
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
      decorate(response);
      response.chunked(true);
      send(text_of(response.base()), false);
    }
    // Watch the connection while the request runs.
    if (buffer_.size() == 0 && !reading_first_)
      read_first();
    else
      watch();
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
      decorate(response);
      response.prepare_payload();
      return send(text_of(response), true);
    }
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, version_};
    response.set(bhttp::field::content_type, "application/json");
    if (session_id_) response.set("Mcp-Session-Id", *session_id_);
    decorate(response);
    response.body() = std::move(message);
    response.prepare_payload();
    send(text_of(response), true);
  }

  /// The fields every answer carries: the connection's fate and, for a browser page of an
  /// allowed origin, what CORS lets it read.
  template <class Response>
  void decorate(Response& response) const {
    for (const auto& [name, value] : cors_) response.set(name, value);
    response.keep_alive(keep_alive_);
  }

  void refuse(Refusal refused, bool then_close) {
    if (then_close) keep_alive_ = false;
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(refused.status), version_};
    if (!refused.body.empty()) response.set(bhttp::field::content_type, "application/json");
    for (const auto& [name, value] : refused.headers) response.set(name, value);
    decorate(response);
    response.body() = std::move(refused.body);
    response.prepare_payload();
    // The answer to HEAD has the fields of the answer to the same POST, and no body.
    if (head_.method == "HEAD") return send(text_of(response.base()), true);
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
      if (error || self->writes_ != serial || !self->writing_) return;
      // Reset, not ended: the answers it does not read would hold the end back for ever.
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().set_option(net::socket_base::linger(true, 0), ignored);
      self->close();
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
    unwatch();
    answered_ = false;
    pending_ = false;
    streaming_ = false;
    ticket_.reset();
    session_id_.reset();
    if (discard_body_) return read_discarded();
    next();
  }

  // After an answer: the next request on a kept connection, else the end.
  void next() {
    head_ = {};
    cors_.clear();
    if (!keep_alive_) return drain();
    if (reading_first_) {
      idle_since_ = Clock::now();
      arm(wait_time(), Expiry::Close);
    } else if (buffer_.size() > 0) {
      read_head();
    } else {
      read_first();
    }
  }

  void read_discarded() {
    discard_body_ = false;
    discarding_.emplace(std::move(*parser_));
    parser_.reset();
    discarding_->body_limit(server_.settings.limits.body_bytes);
    arm(server_.settings.limits.request_time, Expiry::Close);
    bhttp::async_read(stream_, buffer_, *discarding_,
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                        self->disarm();
                        self->discarding_.reset();
                        if (error) return self->close();
                        self->next();
                      });
  }

  // Ends the connection gracefully: no more is sent, and what the client still sends is read
  // and thrown away for a while, so that its socket sees the answer, not a reset.
  void drain() {
    if (closed_ || draining_) return;
    draining_ = true;
    drain_since_ = Clock::now();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    arm(DRAIN_TIME, Expiry::Close);
    if (!reading_first_) drain_more();
  }

  void drain_more() {
    if (closed_ || drained_ > DRAIN_BYTES) return close();
    auto& socket = beast::get_lowest_layer(stream_).socket();
    buffer_.clear();
    socket.async_read_some(buffer_.prepare(16384),
                           [self = this->shared_from_this()](beast::error_code error, std::size_t bytes) {
                             self->drained_ += bytes;
                             if (error) return self->close();
                             self->drain_more();
                           });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    disarm();
    write_deadline_.cancel();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (entry_) {
      server_.connections.erase(*entry_);
      entry_.reset();
      server_.tracked = server_.connections.size();
    }
  }

  HttpServer::Impl& server_;
  Stream stream_;
  net::steady_timer deadline_;  ///< the read in progress: first byte, head, body, drain
  net::steady_timer write_deadline_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request_parser<DiscardedBody>> discarding_;
  RequestHead head_;
  std::vector<std::pair<std::string, std::string>> cors_;
  std::deque<std::string> outbox_;
  std::optional<std::list<std::weak_ptr<Idler>>::iterator> entry_;
  bool writing_ = false;
  bool answered_ = false;
  bool reading_first_ = false;
  bool watching_ = false;
  bool pending_ = false;
  bool streaming_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool admitted_ = false;  ///< the last head passed Host, Origin and the token
  bool timed_out_ = false;
  bool discard_body_ = false;
  bool draining_ = false;
  unsigned version_ = 11;
  std::uint64_t serial_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t deadlines_ = 0;
  std::uint64_t watches_ = 0;
  std::size_t drained_ = 0;
  std::optional<Ticket> ticket_;
  std::optional<std::string> session_id_;
  Clock::time_point opened_ = Clock::now();
  Clock::time_point idle_since_ = opened_;
  Clock::time_point drain_since_ = opened_;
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

template <class Connection>
void HttpServer::Impl::track(const std::shared_ptr<Connection>& connection) {
  connections.push_front(connection);
  tracked = connections.size();
  connection->enter(connections.begin());
  connection->start();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!error) {
      // Not make_shared: the table's weak entry would keep the whole connection's memory.
      if (!make_room()) {
        if (tls)
          socket.close(error);  // no TLS handshake is spent on a client that cannot be served
        else
          refuse_busy(std::move(socket));
      } else if (tls) {
        track(std::shared_ptr<Connection<beast::ssl_stream<beast::tcp_stream>>>(
            new Connection<beast::ssl_stream<beast::tcp_stream>>(*this, std::move(socket), *tls)));
      } else {
        track(std::shared_ptr<Connection<beast::tcp_stream>>(
            new Connection<beast::tcp_stream>(*this, std::move(socket))));
      }
    }
    accept();
  });
}

bool HttpServer::Impl::make_room() {
  // The limit counts the connections not closed yet: one closed gives its place at once, though
  // its memory goes only once its last handler has run.
  std::erase_if(connections, [](const std::weak_ptr<Idler>& connection) { return connection.expired(); });
  tracked = connections.size();
  if (connections.size() < settings.limits.connections) return true;
  std::shared_ptr<Idler> chosen;
  for (const auto& entry : connections) {
    auto connection = entry.lock();
    if (!connection) continue;
    const Standing standing = connection->standing();
    if (standing == Standing::Busy) continue;
    if (!chosen || standing < chosen->standing() ||
        (standing == chosen->standing() && connection->since() < chosen->since()))
      chosen = std::move(connection);
  }
  if (!chosen) return false;
  chosen->evict();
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
    if (auto refused = apply_tls_profile(impl->tls->native_handle())) return std::unexpected("TLS: " + *refused);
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

std::size_t HttpServer::tracked_connections() const { return impl_->tracked.load(); }

int serve_http(const HttpOptions& options, const Catalogue& catalogue, std::shared_ptr<Engine> engine,
               std::unique_ptr<WorkerPool> pool) {
  const char* variable = std::getenv(std::string(TOKEN_VARIABLE).c_str());
  HttpSettings settings;
  if (auto refused =
          check_options_into(options, variable ? std::optional<std::string>(variable) : std::nullopt, settings)) {
    std::fprintf(stderr, "Error: %s\n", refused->c_str());
    return EXIT_USAGE;
  }
  const std::weak_ptr<Engine> stopping = engine;
  auto server = HttpServer::start(settings, catalogue, std::move(engine), std::move(pool));
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().c_str());
    return settings.tls ? EXIT_USAGE : EXIT_FAILED;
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
  return EXIT_OK;
}

}  // namespace brisel::mcp::http

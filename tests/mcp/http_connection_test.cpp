// The HTTP listener's connections over real sockets: what a week of clients leaves behind,
// strangers that cannot lock clients out, heads checked before bodies, and the framing rows of
// HTTP itself. After each refusal a normal call is still served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/http/listener.h"
#include "mcp/worker_pool.h"

namespace brisel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace http = brisel::mcp::http;

const std::string TOKEN = "s3cret";

std::string tools_list() {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/list"},
              {"params",
               {{"_meta",
                 {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", json::object()}}}}}}
      .dump();
}

/// The status of the answer to `request` sent over TLS, the test's own certificate trusted as
/// it is; empty when the handshake or the exchange fails. OpenSSL directly: Asio's fences are
/// beyond ThreadSanitizer.
std::optional<int> tls_status(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Blocking calls: a bound that only catches a hang.
  const timeval bound{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::optional<int> status;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* tls = SSL_new(context);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SSL_set_fd(tls, fd) == 1 &&
      SSL_connect(tls) == 1 && SSL_write(tls, request.data(), static_cast<int>(request.size())) > 0) {
    std::string answer;
    char bytes[4096];
    int got = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && (got = SSL_read(tls, bytes, sizeof bytes)) > 0)
      answer.append(bytes, static_cast<std::size_t>(got));
    if (answer.size() >= 12 && answer.starts_with("HTTP/1.")) status = std::stoi(answer.substr(9, 3));
  }
  SSL_free(tls);
  SSL_CTX_free(context);
  ::close(fd);
  return status;
}

class HttpConnectionTest : public ::testing::Test {
 protected:
  /// `token` empty: none. A running server is stopped first.
  void start(http::Limits limits = {}, const std::string& token = {}, std::optional<http::TlsFiles> tls = {}) {
    stop();
    mcp::EngineSettings engine_settings;
    engine_settings.load = [](const std::optional<std::string>&) -> std::expected<ClientLibrary, CoreError> {
      return std::unexpected(CoreError(err::LibraryNotFound{}));
    };
    auto checked = http::check_options({"0"}, token.empty() ? std::nullopt : std::optional<std::string>(token));
    ASSERT_TRUE(checked.has_value()) << checked.error();
    http::HttpSettings settings = std::move(*checked);
    settings.limits = limits;
    settings.tls = std::move(tls);
    token_ = token;
    auto pool = mcp::WorkerPool::start(2);
    ASSERT_TRUE(pool.has_value());
    auto server = http::HttpServer::start(settings, catalogue_,
                                          std::make_shared<mcp::Engine>(std::move(engine_settings)), std::move(*pool));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }
  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  void TearDown() override { stop(); }

  /// The fields of a stateless tools/list that passes every check, with `change` applied (an
  /// empty value leaves a field out).
  std::map<std::string, std::string> fields(const std::map<std::string, std::string>& change = {}) const {
    auto out = good_headers(port_);
    out["MCP-Protocol-Version"] = "2026-07-28";
    out["Mcp-Method"] = "tools/list";
    if (!token_.empty()) out["Authorization"] = "Bearer " + token_;
    for (const auto& [name, value] : change) out[name] = value;
    return out;
  }
  std::string good_request() const { return post_text(fields(), tools_list()); }

  static void expect_listed(const std::optional<HttpReply>& reply) {
    ASSERT_TRUE(reply.has_value()) << "no answer";
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_TRUE(json::parse(reply->body)["result"]["tools"].is_array()) << reply->body;
  }
  /// A normal call on a fresh connection is answered: the server still serves.
  void expect_serving() {
    HttpConnection connection(port_);
    connection.send(good_request());
    expect_listed(connection.read_reply(60s));
  }
  /// Waits (boundedly: only a hang fails) until `ready` holds.
  template <class Ready>
  static bool eventually(Ready ready) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return ready();
  }

  mcp::Catalogue catalogue_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(HttpConnectionTest, TheConnectionTableIsBackAtItsIdleSizeAfterTwentyThousandConnections) {
  start();
  ASSERT_EQ(server_->tracked_connections(), 0u);
  const std::string request = good_request();
  constexpr int CONNECTIONS = 20000;
  for (int i = 0; i < CONNECTIONS; ++i) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.connected()) << "connection " << i;
    switch (i % 4) {
      case 0:  // one request, then a graceful close
        ASSERT_TRUE(connection.send(request));
        ASSERT_TRUE(connection.read_reply(60s).has_value()) << "connection " << i;
        break;
      case 1:  // gone without a word
        connection.reset();
        break;
      case 2:  // half a request line, then gone
        connection.send("POST /mc");
        connection.reset();
        break;
      default:  // closed at once
        break;
    }
  }
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; })) << server_->connections() << " still open";
  EXPECT_TRUE(eventually([&] { return server_->tracked_connections() == 0; }))
      << server_->tracked_connections() << " entries left in the table";
  expect_serving();
}

TEST_F(HttpConnectionTest, StrangersGiveWayBeforeClientsThatShowedTheirToken) {
  http::Limits limits;
  limits.connections = 4;
  start(limits, TOKEN);
  const std::string request = good_request();
  {
    SCOPED_TRACE("every place held by half a request line: newcomers are still served");
    std::vector<std::unique_ptr<HttpConnection>> stragglers;
    for (int i = 0; i < 4; ++i) {
      stragglers.push_back(std::make_unique<HttpConnection>(port_));
      stragglers.back()->send("POST /mc");
    }
    ASSERT_TRUE(eventually([&] { return server_->connections() == 4; }));
    std::vector<std::unique_ptr<HttpConnection>> newcomers;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      newcomers.push_back(std::make_unique<HttpConnection>(port_));
      newcomers.back()->send(request);
      expect_listed(newcomers.back()->read_reply(60s));
    }
    for (auto& straggler : stragglers) EXPECT_TRUE(straggler->closed_by_server(60s)) << "a straggler gave way";
  }
  // The newcomers have gone too.
  ASSERT_TRUE(eventually([&] { return server_->connections() == 0; }));
  {
    SCOPED_TRACE("an idle client that showed its token keeps its place; the strangers give way");
    HttpConnection trusted(port_);
    trusted.send(request);
    expect_listed(trusted.read_reply(60s));
    std::vector<std::unique_ptr<HttpConnection>> strangers;
    for (int i = 0; i < 3; ++i) {
      strangers.push_back(std::make_unique<HttpConnection>(port_));
      // A whole request with a wrong token: answered 401, the connection kept, and not trusted.
      strangers.back()->send(post_text(fields({{"Authorization", "Bearer s3creT"}}), tools_list()));
      const auto refused = strangers.back()->read_reply(60s);
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 401);
    }
    std::vector<std::unique_ptr<HttpConnection>> newcomers;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      newcomers.push_back(std::make_unique<HttpConnection>(port_));
      newcomers.back()->send(request);
      expect_listed(newcomers.back()->read_reply(60s));
    }
    for (auto& stranger : strangers) EXPECT_TRUE(stranger->closed_by_server(60s));
    trusted.send(request);
    expect_listed(trusted.read_reply(60s));
  }
  expect_serving();
}

TEST_F(HttpConnectionTest, ClientsThatSendNoClientHelloGiveWay) {
  const auto dir = std::filesystem::temp_directory_path() / ("brisel-http-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=localhost -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  http::Limits limits;
  limits.connections = 4;
  start(limits, TOKEN, http::TlsFiles{cert, key});
  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<HttpConnection>(port_));
  ASSERT_TRUE(eventually([&] { return server_->connections() == 4; }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tls_status(port_, good_request()), 200) << "newcomer " << i;
  for (auto& connection : silent) EXPECT_TRUE(connection->closed_by_server(60s));
  std::filesystem::remove_all(dir);
}

TEST_F(HttpConnectionTest, AStalledRequestIsAnswered408) {
  http::Limits limits;
  limits.head_time = 300ms;
  limits.request_time = 300ms;
  start(limits);
  const std::string request = good_request();
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"half a request line", "POST /mc"},
      {"a head that never ends", request.substr(0, request.find("\r\n\r\n"))},
      {"a body that never ends", request.substr(0, request.size() - 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection connection(port_);
    connection.send(c.sent);
    const auto reply = connection.read_reply(60s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(connection.closed_by_server(60s));
    expect_serving();
  }
  {
    SCOPED_TRACE("a connection that sends nothing is closed, with nothing to answer");
    HttpConnection silent(port_);
    EXPECT_TRUE(silent.closed_by_server(60s));
    EXPECT_FALSE(silent.read_reply(1ms).has_value());
  }
  expect_serving();
}

TEST_F(HttpConnectionTest, TheHeadIsCheckedBeforeTheBodyIsRead) {
  http::Limits limits;
  limits.request_time = std::chrono::minutes(10);  // a server that waited for the body would hang here
  start(limits, TOKEN);
  const std::string body(3 * 1024 * 1024, ' ');
  const auto head_of = [](std::map<std::string, std::string> fields, std::size_t length) {
    std::string text = post_text(fields, "");
    text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(length));
    return text;
  };
  {
    SCOPED_TRACE("a wrong token: 401 before the body, which is then thrown away on the kept connection");
    HttpConnection connection(port_);
    connection.send(head_of(fields({{"Authorization", "Bearer x3cret"}}), body.size()));
    const auto refused = connection.read_reply(60s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
    ASSERT_TRUE(connection.send(body));
    connection.send(good_request());
    expect_listed(connection.read_reply(60s));
  }
  {
    SCOPED_TRACE("100-continue: the go-ahead comes before the body");
    HttpConnection connection(port_);
    auto expecting = fields({{"Expect", "100-continue"}});
    const std::string list = tools_list();
    connection.send(head_of(expecting, list.size()));
    const auto go_ahead = connection.read_reply(60s);
    ASSERT_TRUE(go_ahead.has_value());
    EXPECT_EQ(go_ahead->status, 100);
    connection.send(list);
    expect_listed(connection.read_reply(60s));
  }
  {
    SCOPED_TRACE("100-continue with a wrong token: the refusal instead, and the connection ends");
    HttpConnection connection(port_);
    connection.send(head_of(fields({{"Expect", "100-continue"}, {"Authorization", ""}}), body.size()));
    const auto refused = connection.read_reply(60s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(connection.closed_by_server(60s));
  }
  {
    SCOPED_TRACE("a body announced over the limit: 413 before it is sent");
    HttpConnection connection(port_);
    connection.send(head_of(fields(), limits.body_bytes + 1));
    const auto refused = connection.read_reply(60s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(connection.closed_by_server(60s));
  }
  expect_serving();
}

TEST_F(HttpConnectionTest, HttpFramingRows) {
  start();
  const std::string list = tools_list();
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"HEAD", "HEAD /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 405, false},
      {"two Host fields", post_text(fields({{"host", "127.0.0.1:" + port}}), list), 400, false},
      {"no Host", post_text(fields({{"Host", ""}}), list), 400, false},
      {"an unknown transfer coding",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n" + list,
       501, true},
      {"Accept that rules out everything served", post_text(fields({{"Accept", "application/json;q=0"}}), list), 406,
       false},
      {"an expectation not served", post_text(fields({{"Expect", "a-miracle"}}), list), 417, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection connection(port_);
    connection.send(c.request);
    const bool head = std::string_view(c.what) == "HEAD";
    const auto reply = connection.read_reply(60s, head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (head) {
      EXPECT_TRUE(reply->body.empty());
      EXPECT_NE(reply->header("content-length"), "0") << "the fields of the answer to the same POST";
      EXPECT_EQ(reply->header("allow"), "POST, DELETE");
    } else {
      EXPECT_EQ(json::parse(reply->body)["jsonrpc"], "2.0") << reply->body;
    }
    if (c.closes) {
      EXPECT_TRUE(connection.closed_by_server(60s));
    } else {
      // Nothing of the refused request is left on the connection: the next request is served.
      connection.send(good_request());
      expect_listed(connection.read_reply(60s));
    }
    expect_serving();
  }
}

TEST_F(HttpConnectionTest, AcceptThatRulesOutJsonIsAnsweredAsAStream) {
  start();
  for (const char* accept : {"text/event-stream", "application/json;q=0, text/event-stream"}) {
    SCOPED_TRACE(accept);
    HttpConnection connection(port_);
    connection.send(post_text(fields({{"Accept", accept}}), tools_list()));
    const auto reply = connection.read_reply(60s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-type"), "text/event-stream");
    const auto events = reply->events();
    ASSERT_EQ(events.size(), 1u) << reply->body;
    EXPECT_TRUE(events[0]["result"]["tools"].is_array());
  }
  expect_serving();
}

TEST_F(HttpConnectionTest, TheHeaderLimitIsTheConfiguredOne) {
  const auto with_header = [this](std::size_t size) {
    HttpConnection connection(port_);
    connection.send(post_text(fields({{"X-Padding", std::string(size, 'p')}}), tools_list()));
    return connection.read_reply(60s);
  };
  http::Limits small;
  small.header_bytes = 2 * 1024;
  start(small);
  const auto refused = with_header(4 * 1024);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 431);
  expect_listed(with_header(1024));
  start();
  expect_listed(with_header(12 * 1024));
}

}  // namespace
}  // namespace brisel::testing

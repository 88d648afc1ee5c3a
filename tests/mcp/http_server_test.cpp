// The HTTP listener in process on a free port, over real sockets: every refusal is an HTTP
// error, the limits hold, and the server keeps serving after each. The engine binds no
// library, so nothing here needs the stand-in; the end-to-end tests drive it.
#include <atomic>
#include <chrono>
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

json stateless(const json& id, const std::string& method, json params = json::object()) {
  params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

std::map<std::string, std::string> stateless_headers(std::uint16_t port, const std::string& method) {
  auto fields = good_headers(port);
  fields["MCP-Protocol-Version"] = "2026-07-28";
  fields["Mcp-Method"] = method;
  return fields;
}

class HttpServerTest : public ::testing::Test {
 protected:
  /// `token` empty: none.
  void start(http::Limits limits = {}, const std::string& token = {}) {
    mcp::EngineSettings engine_settings;
    // No library is bound: a tool call fails at once with library_unavailable.
    engine_settings.load = [](const std::optional<std::string>&) -> std::expected<ClientLibrary, CoreError> {
      return std::unexpected(CoreError(err::LibraryNotFound{}));
    };
    // A loopback endpoint on a free port, the token as if from the environment.
    auto checked = http::check_options({"0"}, token.empty() ? std::nullopt : std::optional<std::string>(token));
    ASSERT_TRUE(checked.has_value()) << checked.error();
    http::HttpSettings settings = std::move(*checked);
    settings.limits = limits;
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
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  /// A stateless tools/list on a fresh connection is answered: the server still serves.
  void expect_serving() {
    auto fields = stateless_headers(port_, "tools/list");
    if (!token_.empty()) fields["Authorization"] = "Bearer " + token_;
    const auto reply = post(port_, stateless(1, "tools/list").dump(), fields);
    ASSERT_TRUE(reply.has_value()) << "no answer";
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(json::parse(reply->body)["result"]["tools"].is_array()) << reply->body;
  }

  mcp::Catalogue catalogue_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(HttpServerTest, RefusalsAreHttpErrorsAndServingGoesOn) {
  http::Limits limits;
  limits.body_bytes = 1024;
  limits.header_bytes = 2048;
  start(limits, "s3cret");
  const std::string list = stateless(1, "tools/list").dump();
  struct Case {
    const char* what;
    std::string request;  // raw bytes; {PORT} stands for the port
    int status;
    bool closes;  // the server closes the connection after answering
  };
  auto fields = [this](std::map<std::string, std::string> change) {
    auto out = stateless_headers(port_, "tools/list");
    out["Authorization"] = "Bearer s3cret";
    for (auto& [name, value] : change) out[name] = value;
    return out;
  };
  // A head that passes every check, so that the body itself is read.
  std::string chunked_head = post_text(fields({}), "");
  chunked_head.replace(chunked_head.find("Content-Length: 0"), 17, "Transfer-Encoding: chunked");
  const std::vector<Case> cases = {
      {"wrong Origin", post_text(fields({{"Origin", "http://evil.example"}}), list), 403, false},
      {"no token", post_text(fields({{"Authorization", ""}}), list), 401, false},
      {"a wrong token", post_text(fields({{"Authorization", "Bearer s3cre7"}}), list), 401, false},
      {"wrong Host", post_text(fields({{"Host", "attacker.example:" + std::to_string(port_)}}), list), 421, false},
      {"a body over the limit", post_text(fields({}), std::string(2000, ' ')), 413, true},
      {"mismatched protocol headers", post_text(fields({{"Mcp-Method", "tools/call"}}), list), 400, false},
      {"GET",
       "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer s3cret\r\n\r\n",
       405, false},
      {"DELETE",
       "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nAuthorization: Bearer s3cret\r\nMcp-Session-Id: x\r\n\r\n",
       405, false},
      {"another path",
       "POST /other HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nAuthorization: Bearer s3cret\r\nContent-Length: 0\r\n\r\n",
       404, false},
      {"a header line of a megabyte", "POST /mcp HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       true},
      {"invalid UTF-8 in the body",
       post_text(fields({}), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"x\":\"\xff\xfe\"}"), 400,
       false},
      {"not JSON", post_text(fields({}), "{\"jsonrpc\":"), 400, false},
      {"malformed HTTP", "POST /mcp HTTQ/9\r\n\r\n", 400, true},
      {"a bad chunk size", chunked_head + "zz\r\n", 400, true},
      {"a chunked body beyond the limit",
       chunked_head + "400\r\n" + std::string(1024, 'x') + "\r\n400\r\n" + std::string(1024, 'x') + "\r\n", 413, true},
      {"an unknown session",
       post_text(fields({{"Mcp-Session-Id", "nope"}, {"MCP-Protocol-Version", ""}, {"Mcp-Method", ""}}),
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
       404, false},
      {"a request of neither era",
       post_text(fields({{"MCP-Protocol-Version", ""}, {"Mcp-Method", ""}}),
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
       400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    connection.send(c.request);  // the server may close before it has read everything
    const auto reply = connection.read_reply(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_EQ(json::parse(reply->body)["jsonrpc"], "2.0") << reply->body;
    if (c.status == 401) {
      EXPECT_NE(reply->header("www-authenticate").find("Bearer"), std::string::npos);
    }
    if (c.status == 405) {
      EXPECT_EQ(reply->header("allow"), "POST");
    }
    if (c.closes) {
      EXPECT_TRUE(connection.closed_by_server(30s));
    } else {
      // The same connection serves the next request.
      connection.send(post_text(fields({}), list));
      const auto next = connection.read_reply(30s);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200) << next->body;
    }
    expect_serving();
  }
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreCut) {
  http::Limits limits;
  limits.request_time = 300ms;
  limits.idle_time = 300ms;
  start(limits);
  const std::string list = stateless(1, "tools/list").dump();
  const std::string whole = post_text(stateless_headers(port_, "tools/list"), list);
  {
    SCOPED_TRACE("a body that never finishes");
    HttpConnection connection(port_);
    connection.send(whole.substr(0, whole.size() - 5));
    EXPECT_TRUE(connection.closed_by_server(30s));
  }
  {
    SCOPED_TRACE("a chunked body that never ends");
    HttpConnection connection(port_);
    connection.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n");
    for (int i = 0; i < 3 && connection.send("1\r\n \r\n"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(connection.closed_by_server(30s));
  }
  {
    SCOPED_TRACE("an idle keep-alive connection");
    HttpConnection connection(port_);
    connection.send(whole);
    ASSERT_TRUE(connection.read_reply(30s).has_value());
    EXPECT_TRUE(connection.closed_by_server(30s));
  }
  expect_serving();
}

TEST_F(HttpServerTest, AClientThatStopsReadingIsCutOff) {
  http::Limits limits;
  limits.write_time = 300ms;
  start(limits);
  // Far more answers than the sockets' buffers hold, asked for at once and never read.
  const std::string one = post_text(stateless_headers(port_, "tools/list"), stateless(1, "tools/list").dump());
  std::string many;
  for (int i = 0; i < 2000; ++i) many += one;
  HttpConnection greedy(port_);
  greedy.send(many);  // returns once the server has stopped reading and closed
  EXPECT_TRUE(greedy.hung_up(60s)) << "the stalled connection is still held";
  expect_serving();
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreTurnedAwayUnlessOneIsIdle) {
  http::Limits limits;
  limits.connections = 2;
  start(limits);
  const std::string request = post_text(stateless_headers(port_, "tools/list"), stateless(1, "tools/list").dump());
  {
    SCOPED_TRACE("both connections idle: the new client takes the place of the one idle the longest");
    HttpConnection first(port_);
    first.send(request);
    ASSERT_TRUE(first.read_reply(30s).has_value());
    HttpConnection second(port_);
    second.send(request);
    ASSERT_TRUE(second.read_reply(30s).has_value());
    HttpConnection third(port_);
    third.send(request);
    const auto served = third.read_reply(30s);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(first.closed_by_server(30s));
    second.send(request);
    EXPECT_TRUE(second.read_reply(30s).has_value()) << "the newer idle connection stays";
  }
  for (int attempt = 0; attempt < 600 && server_->connections() > 0; ++attempt) std::this_thread::sleep_for(50ms);
  {
    SCOPED_TRACE("both connections busy reading a request whose head has passed: 503");
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<HttpConnection>(port_));
      held.back()->send(request.substr(0, request.size() - 5));
    }
    for (int attempt = 0; attempt < 600 && server_->connections() < 2; ++attempt) std::this_thread::sleep_for(50ms);
    // Generous time for the server to see the partial requests' first bytes.
    std::this_thread::sleep_for(500ms);
    HttpConnection third(port_);
    const auto busy = third.read_reply(30s);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_TRUE(third.closed_by_server(30s));
  }
  for (int attempt = 0; attempt < 600 && server_->connections() > 0; ++attempt) std::this_thread::sleep_for(50ms);
  expect_serving();
}

TEST_F(HttpServerTest, SessionsAndTheStatelessRevisionSideBySide) {
  start();
  const auto init = post(port_, initialize_request(1).dump(), good_headers(port_));
  ASSERT_TRUE(init.has_value());
  ASSERT_EQ(init->status, 200) << init->body;
  const std::string session = init->header("mcp-session-id");
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(json::parse(init->body)["result"]["protocolVersion"], "2025-06-18");

  auto in_session = good_headers(port_);
  in_session["Mcp-Session-Id"] = session;
  in_session["MCP-Protocol-Version"] = "2025-06-18";
  const auto noted = post(port_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", in_session);
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->status, 202);
  EXPECT_TRUE(noted->body.empty());

  // A tool call whose work fails: the error mapping is the stdio one, in a JSON body.
  const json call = {{"jsonrpc", "2.0"},
                     {"id", "c"},
                     {"method", "tools/call"},
                     {"params", {{"name", "capture_status"}, {"arguments", json::object()}}}};
  const auto called = post(port_, call.dump(), in_session);
  ASSERT_TRUE(called.has_value());
  EXPECT_EQ(called->status, 200);
  EXPECT_EQ(called->header("content-type"), "application/json");
  const json answer = json::parse(called->body);
  EXPECT_EQ(answer["id"], "c");
  EXPECT_EQ(answer["error"]["data"]["kind"], "library_unavailable") << called->body;

  // The same id, stateless, from another client: its own answer, its own id.
  json stateless_call = stateless("c", "tools/call", {{"name", "capture_status"}, {"arguments", json::object()}});
  stateless_call["params"]["_meta"]["progressToken"] = "p";
  auto fields = stateless_headers(port_, "tools/call");
  fields["Mcp-Name"] = "capture_status";
  const auto streamed = post(port_, stateless_call.dump(), fields);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->header("content-type"), "text/event-stream") << "a progress token asks for a stream";
  const auto events = streamed->events();
  ASSERT_FALSE(events.empty()) << streamed->body;
  EXPECT_EQ(events.back()["id"], "c") << "the client's id comes back, not the server's own";
  EXPECT_EQ(events.back()["error"]["data"]["kind"], "library_unavailable");

  const auto version_header = [&](const std::string& version) {
    auto fields = in_session;
    fields["MCP-Protocol-Version"] = version;
    return post(port_, R"({"jsonrpc":"2.0","id":9,"method":"ping"})", fields);
  };
  EXPECT_EQ(version_header("2025-06-18")->status, 200);
  EXPECT_EQ(version_header("1999-01-01")->status, 400);

  const auto missing = post(port_, R"({"jsonrpc":"2.0","id":9,"method":"ping"})", good_headers(port_));
  EXPECT_EQ(missing->status, 400) << "a handshake-era request without its session";
}

TEST_F(HttpServerTest, StatelessRequestsKeepTheirIdsApart) {
  start();
  // Many clients, all numbering from 1, at once: each gets its own answer under its own id.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      const json request = stateless(1, "tools/call", {{"name", "capture_status"}, {"arguments", json::object()}});
      auto fields = stateless_headers(port_, "tools/call");
      const auto reply = post(port_, request.dump(), fields);
      if (reply && reply->status == 200 && json::parse(reply->body)["id"] == 1 &&
          json::parse(reply->body)["error"]["data"]["kind"] == "library_unavailable")
        ++good;
      (void)i;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace brisel::testing

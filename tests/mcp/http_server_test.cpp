// The HTTP listener in process on a free port, over real sockets: every refusal is an HTTP
// error, the limits hold, and the server keeps serving after each. The engine binds no
// library, so nothing here needs the stand-in; the end-to-end tests drive it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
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

json tool_call(const json& id, const std::string& name) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", json::object()}}}};
}

std::map<std::string, std::string> stateless_headers(std::uint16_t port, const std::string& method) {
  auto fields = good_headers(port);
  fields["MCP-Protocol-Version"] = "2026-07-28";
  fields["Mcp-Method"] = method;
  return fields;
}

/// Holds the tool calls that reach the engine until opened: a call in flight for as long as a
/// test needs one.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  /// Waits until a call is held.
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  /// `token` empty: none.
  void start(http::Limits limits = {}, const std::string& token = {}) {
    mcp::EngineSettings engine_settings;
    // No library is bound: a tool call fails at once with library_unavailable (after the
    // gate, when a test holds its calls there).
    engine_settings.load = [gate =
                                gate_](const std::optional<std::string>&) -> std::expected<ClientLibrary, CoreError> {
      if (gate) gate->pass();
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
    if (gate_) gate_->open();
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

  /// Set before start: the engine holds tool calls there.
  std::shared_ptr<Gate> gate_;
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
      {"a token wrong in its first byte", post_text(fields({{"Authorization", "Bearer x3cret"}}), list), 401, false},
      {"a token wrong in a middle byte", post_text(fields({{"Authorization", "Bearer s3xret"}}), list), 401, false},
      {"wrong Host", post_text(fields({{"Host", "attacker.example:" + std::to_string(port_)}}), list), 421, false},
      {"a body over the limit", post_text(fields({}), std::string(2000, ' ')), 413, true},
      {"mismatched protocol headers", post_text(fields({{"Mcp-Method", "tools/call"}}), list), 400, false},
      {"GET",
       "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer s3cret\r\n\r\n",
       405, false},
      {"DELETE of an unknown session",
       "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nAuthorization: Bearer s3cret\r\nMcp-Session-Id: x\r\n\r\n",
       404, false},
      {"DELETE naming no session",
       "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer s3cret\r\n\r\n",
       400, false},
      {"DELETE without the token",
       "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nMcp-Session-Id: x\r\n\r\n", 401,
       false},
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
      EXPECT_EQ(reply->header("allow"), "POST, DELETE");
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
      fields["Mcp-Name"] = "capture_status";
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

/// A session begun with initialize at `revision`: the header fields of a request in it, or
/// empty fields when it was refused (the status in `status`).
std::map<std::string, std::string> open_session(std::uint16_t port, const std::string& revision = "2025-06-18",
                                                int* status = nullptr, std::string* retry_after = nullptr) {
  json init = initialize_request(1);
  init["params"]["protocolVersion"] = revision;
  const auto reply = post(port, init.dump(), good_headers(port));
  if (status) *status = reply ? reply->status : 0;
  if (retry_after && reply) *retry_after = reply->header("retry-after");
  if (!reply || reply->status != 200) return {};
  auto fields = good_headers(port);
  fields["Mcp-Session-Id"] = reply->header("mcp-session-id");
  fields["MCP-Protocol-Version"] = revision;
  return fields;
}

/// A ping in the session: its HTTP status (404 once the session has ended).
int ping(std::uint16_t port, const std::map<std::string, std::string>& session) {
  const auto reply = post(port, R"({"jsonrpc":"2.0","id":"p","method":"ping"})", session);
  return reply ? reply->status : 0;
}

std::string delete_text(const std::map<std::string, std::string>& fields) {
  std::string text = "DELETE /mcp HTTP/1.1\r\n";
  for (const auto& [name, value] : fields)
    if (!value.empty() && name != "Content-Type") text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(HttpServerTest, AnIdleSessionCostsNoThread) {
  start();
  expect_serving();
  const std::size_t before = thread_count();
  std::vector<std::map<std::string, std::string>> sessions;
  for (int i = 0; i < 64; ++i) sessions.push_back(open_session(port_));
  for (const auto& session : sessions) ASSERT_EQ(ping(port_, session), 200);
  EXPECT_EQ(thread_count(), before) << "64 sessions";
}

TEST_F(HttpServerTest, DeleteEndsASession) {
  gate_ = std::make_shared<Gate>();
  start();
  const auto session = open_session(port_);
  ASSERT_FALSE(session.empty());
  const auto other = open_session(port_);
  ASSERT_FALSE(other.empty());

  // A call in flight when its session ends is answered, not left hanging.
  HttpConnection calling(port_);
  calling.send(post_text(session, tool_call(7, "capture_status").dump()));
  gate_->wait_held();
  HttpConnection deleting(port_);
  deleting.send(delete_text(session));
  const auto deleted = deleting.read_reply();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  const auto ended = calling.read_reply();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 200);
  EXPECT_EQ(json::parse(ended->body)["id"], 7) << ended->body;
  EXPECT_EQ(json::parse(ended->body)["error"]["code"], -32001) << ended->body;
  gate_->open();

  EXPECT_EQ(ping(port_, session), 404) << "the ended session is gone";
  deleting.send(delete_text(session));
  const auto again = deleting.read_reply();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(ping(port_, other), 200) << "the other session stays";
  auto wrong_version = other;
  wrong_version["MCP-Protocol-Version"] = "2025-11-25";
  deleting.send(delete_text(wrong_version));
  EXPECT_EQ(deleting.read_reply()->status, 400) << "a DELETE in another revision than the session's";
  EXPECT_EQ(ping(port_, other), 200);
  expect_serving();
}

// Two sessions allowed: only one neither busy nor used lately gives way to a newcomer, the
// least recently used; otherwise the newcomer is refused.
TEST_F(HttpServerTest, ASessionInUseIsNeverEvicted) {
  gate_ = std::make_shared<Gate>();
  http::Limits limits;
  limits.sessions = 2;
  limits.session_kept_time = 0ms;  // no session is protected by having been used lately
  start(limits);
  auto first = open_session(port_);
  auto second = open_session(port_);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // A sorts first among the sessions and is used last, so neither the table's order nor the
  // order of creation picks the right one by chance.
  if (second["Mcp-Session-Id"] < first["Mcp-Session-Id"]) std::swap(first, second);
  const auto& a = first;
  const auto& b = second;
  ASSERT_EQ(ping(port_, a), 200);
  const auto c = open_session(port_);
  ASSERT_FALSE(c.empty()) << "room is made";
  ASSERT_EQ(ping(port_, a), 200) << "the session used last stays";
  ASSERT_EQ(ping(port_, b), 404) << "the least recently used one made room";
  ASSERT_EQ(ping(port_, c), 200);

  // A with a call in flight and C used since: C, not A, makes room.
  HttpConnection calling(port_);
  calling.send(post_text(a, tool_call(7, "capture_status").dump()));
  gate_->wait_held();
  ASSERT_EQ(ping(port_, c), 200);
  const auto d = open_session(port_);
  ASSERT_FALSE(d.empty());
  ASSERT_EQ(ping(port_, c), 404) << "the session in flight stays";
  // Both with a call in flight (D's waits for the engine behind A's): a newcomer is refused.
  // D's call asks for a stream, whose head shows that the server has taken it.
  json streamed = tool_call(8, "capture_status");
  streamed["params"]["_meta"] = {{"progressToken", "t"}};
  HttpConnection queued(port_);
  queued.send(post_text(d, streamed.dump()));
  ASSERT_TRUE(queued.read_until("text/event-stream"));
  int status = 0;
  std::string retry_after;
  EXPECT_TRUE(open_session(port_, "2025-06-18", &status, &retry_after).empty());
  EXPECT_EQ(status, 503);
  EXPECT_EQ(retry_after, "1");
  gate_->open();
  const auto answered = calling.read_reply();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(json::parse(answered->body)["error"]["data"]["kind"], "library_unavailable") << answered->body;
  const auto streamed_answer = queued.read_reply();
  ASSERT_TRUE(streamed_answer.has_value());
  ASSERT_FALSE(streamed_answer->events().empty());
  EXPECT_EQ(streamed_answer->events().back()["error"]["data"]["kind"], "library_unavailable") << streamed_answer->body;
  EXPECT_EQ(ping(port_, a), 200);
  EXPECT_EQ(ping(port_, d), 200);
  expect_serving();
}

TEST_F(HttpServerTest, ASessionUsedLatelyIsNeverEvicted) {
  http::Limits limits;
  limits.sessions = 2;
  start(limits);  // sessions used within the last minute are kept
  const auto a = open_session(port_);
  const auto b = open_session(port_);
  ASSERT_EQ(ping(port_, a), 200);
  int status = 0;
  std::string retry_after;
  EXPECT_TRUE(open_session(port_, "2025-06-18", &status, &retry_after).empty());
  EXPECT_EQ(status, 503);
  ASSERT_FALSE(retry_after.empty());
  EXPECT_GE(std::stoi(retry_after), 1);
  EXPECT_LE(std::stoi(retry_after), 60) << "when the first of them may give way";
  EXPECT_EQ(ping(port_, a), 200);
  EXPECT_EQ(ping(port_, b), 200);
  expect_serving();
}

TEST_F(HttpServerTest, AnIdleSessionExpires) {
  http::Limits limits;
  limits.session_idle_time = 1ms;
  start(limits);
  const auto session = open_session(port_);
  ASSERT_FALSE(session.empty());
  std::this_thread::sleep_for(20ms);  // idle for longer than the limit, whatever the load
  EXPECT_EQ(ping(port_, session), 404);
  expect_serving();
}

// The answers that the protocol's own rules ask of HTTP, each followed by a call that is still
// served on the same connection and on a new one.
TEST_F(HttpServerTest, ProtocolRefusalsAreHttpErrorsAndServingGoesOn) {
  start();
  const auto session = open_session(port_, "2025-03-26");
  ASSERT_FALSE(session.empty());
  const auto modern = [this](const std::string& method, json params = json::object(),
                             std::map<std::string, std::string> change = {}) {
    auto fields = stateless_headers(port_, method);
    for (auto& [name, value] : change) fields[name] = value;
    return post_text(fields, stateless(1, method, std::move(params)).dump());
  };
  auto no_capabilities = stateless(1, "tools/list");
  no_capabilities["params"]["_meta"].erase("io.modelcontextprotocol/clientCapabilities");
  auto other_revision = stateless(1, "tools/list");
  other_revision["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] = "2099-01-01";
  auto other_revision_headers = stateless_headers(port_, "tools/list");
  other_revision_headers["MCP-Protocol-Version"] = "2099-01-01";
  json initialize = initialize_request(1);
  initialize["params"]["_meta"] = stateless(1, "x")["params"]["_meta"];
  auto in_session = [&session](std::map<std::string, std::string> change = {}) {
    auto fields = session;
    for (auto& [name, value] : change) fields[name] = value;
    return fields;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    int code;
  };
  const std::vector<Case> cases = {
      {"_meta without the client's capabilities",
       post_text(stateless_headers(port_, "tools/list"), no_capabilities.dump()), 400, -32602},
      {"_meta naming a revision not served", post_text(other_revision_headers, other_revision.dump()), 400, -32022},
      {"ping, gone from the stateless revision", modern("ping"), 404, -32601},
      {"logging/setLevel", modern("logging/setLevel", {{"level", "info"}}), 404, -32601},
      {"resources/subscribe", modern("resources/subscribe", {{"uri", "file:///x"}}), 404, -32601},
      {"an unknown method", modern("tools/frobnicate"), 404, -32601},
      {"initialize in the stateless revision", post_text(stateless_headers(port_, "initialize"), initialize.dump()),
       404, -32601},
      {"tools/call naming a tool without Mcp-Name", modern("tools/call", {{"name", "capture_status"}}), 400, -32020},
      {"tools/call with another tool in Mcp-Name",
       modern("tools/call", {{"name", "capture_status"}}, {{"Mcp-Name", "stop_capture"}}), 400, -32020},
      {"a session's request in another handshake revision",
       post_text(in_session({{"MCP-Protocol-Version", "2025-11-25"}}), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
       400, -32022},
      {"a session's request in the stateless revision",
       post_text(in_session({{"MCP-Protocol-Version", "2026-07-28"}}), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
       400, -32022},
      {"a session's notification in another revision",
       post_text(in_session({{"MCP-Protocol-Version", "2025-06-18"}}),
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       400, -32022},
      {"a session's batch in another revision",
       post_text(in_session({{"MCP-Protocol-Version", "2024-11-05"}}), R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"),
       400, -32022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection connection(port_);
    connection.send(c.request);
    const auto reply = connection.read_reply(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    const json body = json::parse(reply->body);
    EXPECT_EQ(body["error"]["code"], c.code) << reply->body;
    EXPECT_EQ(body["jsonrpc"], "2.0");
    connection.send(modern("tools/list"));
    const auto next = connection.read_reply(30s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200) << next->body;
    expect_serving();
    EXPECT_EQ(ping(port_, session), 200) << "the session goes on";
  }

  // A handshake-era initialize is served as before, with or without the header of its revision.
  EXPECT_FALSE(open_session(port_, "2025-11-25").empty());
  auto with_header = good_headers(port_);
  with_header["MCP-Protocol-Version"] = "2025-06-18";
  EXPECT_EQ(post(port_, initialize_request(2).dump(), with_header)->status, 200);
}

TEST_F(HttpServerTest, EveryRequestGetsAJsonRpcBody) {
  gate_ = std::make_shared<Gate>();
  start();
  const auto session = open_session(port_, "2025-03-26");
  ASSERT_FALSE(session.empty());
  {
    SCOPED_TRACE("a batch of nothing but invalid elements: an array of their errors");
    const auto reply = post(port_, R"([1, {"jsonrpc":"2.0"}, {"jsonrpc":"2.0","method":"notifications/x"}])", session);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    const json answers = json::parse(reply->body);
    ASSERT_TRUE(answers.is_array()) << reply->body;
    ASSERT_EQ(answers.size(), 2u) << reply->body;
    for (const json& answer : answers) EXPECT_EQ(answer["error"]["code"], -32600) << reply->body;
    const auto notes = post(port_, R"([{"jsonrpc":"2.0","method":"notifications/x"}])", session);
    EXPECT_EQ(notes->status, 202) << "a batch of notifications has no answer";
    EXPECT_EQ(ping(port_, session), 200);
  }
  {
    SCOPED_TRACE("a key given twice is refused in a session and in the stateless revision alike");
    std::string twice = stateless(4, "tools/list").dump();
    twice.replace(twice.find(R"("jsonrpc":"2.0")"), 15, R"("jsonrpc":"2.0","jsonrpc":"2.0")");
    struct Case {
      const char* what;
      std::optional<HttpReply> reply;
      json id;
    };
    const Case cases[] = {
        {"the id twice, in a session", post(port_, R"({"jsonrpc":"2.0","id":3,"id":3,"method":"ping"})", session),
         nullptr},
        {"the version twice, stateless", post(port_, twice, stateless_headers(port_, "tools/list")), 4},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(c.reply.has_value());
      EXPECT_EQ(c.reply->status, 200);
      const json answer = json::parse(c.reply->body);
      EXPECT_EQ(answer["id"], c.id) << c.reply->body;
      EXPECT_EQ(answer["error"]["code"], -32600) << c.reply->body;
      EXPECT_NE(answer["error"]["message"].get<std::string>().find("duplicate key"), std::string::npos)
          << c.reply->body;
    }
    EXPECT_EQ(ping(port_, session), 200);
  }
  {
    SCOPED_TRACE("a request cancelled while it runs is answered with an error");
    HttpConnection calling(port_);
    calling.send(post_text(session, tool_call(7, "capture_status").dump()));
    gate_->wait_held();
    const auto noted = post(
        port_, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"enough"}})",
        session);
    ASSERT_TRUE(noted.has_value());
    EXPECT_EQ(noted->status, 202);
    const auto cancelled = calling.read_reply();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->status, 200);
    EXPECT_EQ(cancelled->header("content-type"), "application/json");
    const json answer = json::parse(cancelled->body);
    EXPECT_EQ(answer["id"], 7) << cancelled->body;
    EXPECT_TRUE(answer["error"]["message"].is_string()) << cancelled->body;
    gate_->open();
    calling.send(post_text(session, tool_call(8, "capture_status").dump()));
    const auto next = calling.read_reply();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(json::parse(next->body)["id"], 8) << "the cancelled call's answer never turns up: " << next->body;
    EXPECT_EQ(json::parse(next->body)["error"]["data"]["kind"], "library_unavailable");
  }
  expect_serving();
}

}  // namespace
}  // namespace brisel::testing

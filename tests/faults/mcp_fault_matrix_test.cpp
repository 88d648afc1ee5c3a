// Fault matrix for brisel-mcp: bursts of calls, a held engine lock, cancelled and abandoned
// calls, hostile lines, and a stand-in that dies or stays silent. Every row checks the answer
// the agent sees, that the next call is served, and that nothing is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "faults/fault_env.h"
#include "support/mcp_process.h"

namespace brisel::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::McpProcess;

json ping(const json& id) { return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}; }

class McpFaults : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(env.leftover_pages().empty()) << "temporary export files left behind"; }

  void start(const std::vector<std::string>& args = {}) { ASSERT_TRUE(env.start_sim(args)) << env.sim().error(); }

  std::unique_ptr<McpProcess> serve(const std::vector<std::string>& args = {}) { return env.serve_mcp(args); }

  // The server still answers: a ping and a real tool call.
  static void expect_next_works(McpProcess& mcp, const json& id = "next") {
    ASSERT_TRUE(mcp.send(ping(id.get<std::string>() + "-ping")));
    const auto answer = mcp.answer_to(id.get<std::string>() + "-ping", 30s);
    ASSERT_TRUE(answer && answer->contains("result")) << (answer ? answer->dump() : "no answer");
    ASSERT_TRUE(mcp.send(McpProcess::tool_call(id, "capture_status")));
    const auto status = mcp.answer_to(id, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->contains("result")) << status->dump();
  }

  static void expect_protocol_error(const std::optional<json>& answer, int code, const std::string& message_start) {
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->contains("error")) << answer->dump();
    EXPECT_EQ((*answer)["error"]["code"], code) << answer->dump();
    EXPECT_TRUE((*answer)["error"]["message"].get<std::string>().starts_with(message_start)) << answer->dump();
  }

  FaultEnv env;
};

TEST_F(McpFaults, HundredCallsAtOnceAreEachAnsweredOnce) {
  start();
  auto mcp = serve();
  std::string burst;
  for (int id = 1; id <= 100; ++id)
    burst += McpProcess::tool_call(id, id % 2 ? "capture_status" : "list_devices").dump() + "\n";
  burst.pop_back();
  ASSERT_TRUE(mcp->send_line(burst));

  std::map<int, int> answers;
  while (answers.size() < 100) {
    const auto message = mcp->read(120s);
    ASSERT_TRUE(message.has_value()) << "only " << answers.size() << " answers";
    ASSERT_TRUE(message->contains("id") && (*message)["id"].is_number_integer()) << message->dump();
    EXPECT_TRUE(message->contains("result")) << message->dump();
    ++answers[(*message)["id"].get<int>()];
  }
  // Nothing more is owed: the next answer is the one to the next request.
  ASSERT_TRUE(mcp->send(ping("after")));
  const auto after = mcp->read(30s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["id"], "after") << after->dump();
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "id " << id;
  EXPECT_EQ(answers.begin()->first, 1);
  EXPECT_EQ(answers.rbegin()->first, 100);
}

class McpLongCall : public McpFaults {
 protected:
  // A capture that waits for its trigger far longer than any test lasts.
  void SetUp() override {
    const fs::path capture = generated_capture(10);
    ASSERT_FALSE(capture.empty());
    start({"--open", capture.string(), "--trigger-ms", "600000"});
    mcp = serve({"--timeout", "3"});
    ASSERT_TRUE(mcp->send(McpProcess::tool_call("start", "start_capture")));
    const auto started = mcp->answer_to("start", 30s);
    ASSERT_TRUE(started && started->contains("result")) << (started ? started->dump() : "no answer");
  }

  void send_wait(const json& id, int seconds) {
    ASSERT_TRUE(mcp->send(McpProcess::tool_call(id, "wait_for_capture", {{"timeout_seconds", seconds}})));
  }

  std::unique_ptr<McpProcess> mcp;
};

TEST_F(McpLongCall, PingsAndListingsAreAnsweredWhileAWaitHoldsTheLock) {
  send_wait("wait", 4);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(mcp->send(ping("p1")));
  ASSERT_TRUE(mcp->send({{"jsonrpc", "2.0"}, {"id", "l1"}, {"method", "tools/list"}}));
  ASSERT_TRUE(mcp->send(ping("p2")));
  // All three come back before the wait ends, in the order asked.
  for (const char* id : {"p1", "l1", "p2"}) {
    const auto answer = mcp->read(3s);
    ASSERT_TRUE(answer.has_value()) << "no answer to " << id << " while the wait ran";
    EXPECT_EQ((*answer)["id"], id) << answer->dump();
    EXPECT_TRUE(answer->contains("result"));
  }
  const auto waited = mcp->answer_to("wait", 60s);
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(waited->contains("result")) << waited->dump();
  EXPECT_EQ((*waited)["result"]["structuredContent"]["settled"], false) << waited->dump();
}

TEST_F(McpLongCall, CancelledCallIsNeverAnswered) {
  send_wait(7, 2);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(mcp->send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}}));
  // The wait runs out under the lock; the call after it is served and the cancelled one is not.
  ASSERT_TRUE(mcp->send(McpProcess::tool_call("after", "capture_status")));
  const auto after = mcp->answer_to("after", 60s);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->contains("result")) << after->dump();
  ASSERT_TRUE(mcp->send(ping("last")));
  ASSERT_TRUE(mcp->answer_to("last", 30s).has_value());
  for (const json& other : mcp->skipped) EXPECT_NE(other.value("id", json()), 7) << other.dump();
}

TEST_F(McpLongCall, ClientClosingMidCallEndsTheServerCleanly) {
  send_wait(8, 2);
  std::this_thread::sleep_for(300ms);
  mcp->close_stdin();
  EXPECT_EQ(mcp->wait(60s), 0) << mcp->stderr_text();
}

TEST_F(McpLongCall, StandInKilledDuringAWaitThenReconnects) {
  send_wait(9, 60);
  std::this_thread::sleep_for(1s);
  env.kill_sim();
  const auto failed = mcp->answer_to(9, 60s);
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->contains("error")) << failed->dump();
  // Between two polls the next one finds the connection gone; in the middle of one, that poll
  // loses its connection.
  const std::string message = (*failed)["error"]["message"];
  EXPECT_TRUE(message == "command failed: ConnectionNotValid" || message == "command failed: ConnectionLost")
      << failed->dump();
  start();
  // A lost connection keeps the session; the call that then finds it unusable drops it.
  if (message == "command failed: ConnectionLost") {
    ASSERT_TRUE(mcp->send(McpProcess::tool_call("stale", "capture_status")));
    expect_protocol_error(mcp->answer_to("stale", 60s), -32603, "command failed: ConnectionNotValid");
  }
  expect_next_works(*mcp);
}

// A command pending when the application dies is answered at once, not at the time limit
// (300s here, which the harness would not wait out); the session then recovers call by call.
TEST_F(McpFaults, StandInKilledDuringACommandIsAnsweredAtOnce) {
  start({"--fault-never-answer", "*IDN?"});
  auto mcp = serve();
  ASSERT_TRUE(mcp->send(McpProcess::tool_call(1, "list_devices")));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (env.sim().log_text().find("leaving *IDN? unanswered") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  env.kill_sim();
  const auto lost = mcp->answer_to(1, 60s);
  expect_protocol_error(lost, -32603, "command failed: ConnectionLost");
  EXPECT_EQ((*lost)["error"]["data"]["kind"], "command_failed");
  EXPECT_EQ((*lost)["error"]["data"]["status_code"], 5);
  start();
  // The session is kept after ConnectionLost, dropped after the ConnectionNotValid that follows,
  // and opened anew by the next call.
  ASSERT_TRUE(mcp->send(McpProcess::tool_call(2, "capture_status")));
  expect_protocol_error(mcp->answer_to(2, 60s), -32603, "command failed: ConnectionNotValid");
  expect_next_works(*mcp);
}

TEST_F(McpFaults, NeverAnsweringStandInTimesOutThenReconnects) {
  start({"--fault-never-answer", "*IDN?"});
  auto mcp = serve({"--timeout", "1"});
  ASSERT_TRUE(mcp->send(McpProcess::tool_call(1, "list_devices")));
  const auto failed = mcp->answer_to(1, 60s);
  expect_protocol_error(failed, -32603, "command did not finish within 1s");
  EXPECT_EQ((*failed)["error"]["data"]["kind"], "timeout");
  expect_next_works(*mcp);
}

// An export whose rows do not follow the grammar is not an error: the page says how many lines
// it could not read, so the agent does not take the short page for the whole report.
TEST_F(McpFaults, ExportNotInTheGrammarIsCountedAsUnreadable) {
  const fs::path capture = generated_capture(10);
  ASSERT_FALSE(capture.empty());
  start({"--open", capture.string(), "--export-garbled"});
  auto mcp = serve();
  ASSERT_TRUE(mcp->send(McpProcess::tool_call(1, "query_transactions", {{"source", "la"}})));
  const auto page = mcp->answer_to(1, 60s);
  ASSERT_TRUE(page && page->contains("result")) << (page ? page->dump() : "no answer");
  const json& content = (*page)["result"]["structuredContent"];
  EXPECT_EQ(content["rows"], json::array());
  EXPECT_EQ(content["total_rows"], 10);
  EXPECT_EQ(content["unreadable_rows"], 10);
  expect_next_works(*mcp);
}

struct LineRow {
  const char* name;
  std::string line;
  int code;
  std::string message_start;
};

class McpHostileLines : public McpFaults, public ::testing::WithParamInterface<LineRow> {};

TEST_P(McpHostileLines, AreRefusedAndTheSessionGoesOn) {
  start();
  auto mcp = serve();
  ASSERT_TRUE(mcp->send_line(GetParam().line));
  const auto answer = mcp->read(60s);
  expect_protocol_error(answer, GetParam().code, GetParam().message_start);
  EXPECT_TRUE((*answer)["id"].is_null()) << answer->dump();
  expect_next_works(*mcp);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Rows, McpHostileLines,
    ::testing::Values(
        LineRow{"five_megabytes", std::string(5u << 20, 'x'), -32600, "Invalid request: the message is longer than"},
        LineRow{"five_megabytes_of_json",
                R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(5u << 20, 'a') + "\"}}",
                -32600, "Invalid request: the message is longer than"},
        LineRow{"invalid_utf8", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"params\":{\"x\":\"\xff\xfe\"}}",
                -32700, "Parse error"},
        LineRow{"invalid_utf8_in_arguments",
                "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"open_capture\","
                "\"arguments\":{\"path\":\"/tmp/\xc0\x80.cap\"}}}",
                -32700, "Parse error"},
        LineRow{"nested_ten_thousand_deep", nested(10000), -32700, "Parse error: the message nests more than"},
        LineRow{
            "nested_in_arguments",
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"open_capture","arguments":{"path":)" +
                nested(10000) + "}}}",
            -32700, "Parse error: the message nests more than"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(McpFaults, MultiMegabyteArgumentWithinTheCapIsAnsweredOnce) {
  start();
  auto mcp = serve();
  const std::string path = "/nowhere/" + std::string(3u << 20, 'a') + ".cap";
  ASSERT_TRUE(mcp->send(McpProcess::tool_call(5, "open_capture", {{"path", path}})));
  const auto answer = mcp->answer_to(5, 60s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->contains("error") || answer->contains("result")) << answer->dump().substr(0, 300);
  expect_next_works(*mcp);
  for (const json& other : mcp->skipped) EXPECT_NE(other.value("id", json()), 5);
}

}  // namespace
}  // namespace brisel::faults

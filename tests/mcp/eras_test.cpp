// brisel-mcp speaking both eras over a real pipe: the initialize era byte for byte as it was,
// the first message that decides whether the service starts, and the stateless revision's
// envelope, results, progress and cancellation against analyser-sim.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mcp_process.h"
#include "support/test_support.h"

namespace brisel::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty object is enough here: the bad-envelope table expects -32602 when this member is
// missing or holds a string, while an envelope with {} is served.
const json CAPABILITIES = json::object();

/// A valid envelope of the stateless revision, with `version` as its protocol version.
json envelope(const json& version = "2026-07-28") {
  // `version` is json and not a string, so a case can put a value of the wrong type in its place,
  // such as the number 20260728 or null, and leave the other two members valid.
  return {{"io.modelcontextprotocol/protocolVersion", version},
          {"io.modelcontextprotocol/clientCapabilities", CAPABILITIES},
          {"io.modelcontextprotocol/clientInfo", {{"name", "eras-test"}, {"version", "1"}}}};
}

// `params` is taken by value, so the caller's object is not touched. Any `_meta` already in it is
// overwritten by a valid envelope; a test that needs something extra in `_meta` has to add it to
// the returned request. `params` must be an object, since a string key cannot index an array or a
// string.
json stateless_request(const json& id, const std::string& method, json params = json::object()) {
  params["_meta"] = envelope();
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// that. The newline is stripped from each line.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class McpEras : public ::testing::Test {
 protected:
  // Given arguments replace the default ones entirely, so a caller that passes some must name its
  // library too. TMPDIR is the directory the tests also hand to the simulator. Servers started
  // within one test share one stderr path, so read its text before starting the next.
  std::unique_ptr<McpProcess> start_server(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--library", library_path().string()};
    return std::make_unique<McpProcess>(args, std::map<std::string, std::string>{{"TMPDIR", tmp_.path().string()}},
                                        tmp_.path() / "mcp-stderr.txt");
  }
  /// Sends `message` and reads until the answer with its id, collecting every other message.
  static json exchange(McpProcess& server, const json& message, std::vector<json>* notes = nullptr) {
    // `message` must carry an id: it is const, and reading a member that is not there is
    // undefined.
    server.send(message);
    // The 60 seconds limit each read and not the whole exchange, so a call that keeps sending
    // progress may take longer.
    while (auto answer = server.read(60s)) {
      // Answers to other requests are collected in `notes` as well as notifications, or dropped
      // when `notes` is null. A batch answer is an array, has no "id" member and so never matches.
      if (answer->contains("id") && (*answer)["id"] == message["id"]) return *answer;
      if (notes) notes->push_back(*answer);
    }
    // Null stands for "no answer". contains() is false on it and its members read as null, so the
    // caller's expectation fails rather than throwing.
    return json();
  }

  // A transcript: `<name>.in` sent line by line to a server without a client library, and the
  // answers compared to the byte, in order, with `<name>.out`. The server ends normally with
  // nothing on its standard error.
  void expect_transcript(const std::string& name) {
    const fs::path dir = BRISEL_MCP_TRANSCRIPTS;
    const auto requests = lines_of(dir / (name + ".in"));
    const auto expected = lines_of(dir / (name + ".out"));
    ASSERT_FALSE(expected.empty());
    auto server = start_server({"--library", "/nonexistent/libBrisel64.so"});
    for (const std::string& line : requests) server->send_line(line);
    std::vector<std::string> answers;
    while (answers.size() < expected.size()) {
      auto line = server->read_line(60s);
      if (!line) break;
      answers.push_back(*line);
    }
    server->close_stdin();
    EXPECT_EQ(server->wait(), 0);
    EXPECT_EQ(server->stderr_text(), "");
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << "answer " << i;
  }

  // Declared before sim_ and so destroyed after it: the directory outlives the simulator that was
  // started in it.
  TempDir tmp_{"brisel-mcp-eras-"};
  SimProcess sim_;
};

// The answers of the initialize era, captured from the server before the stateless revision
// was added, must come back unchanged to the byte.
TEST_F(McpEras, InitializeEraAnswersAreUnchanged) { expect_transcript("initialize_era"); }

// Stateless requests with a broken envelope (none, of the wrong type, fields missing or of the
// wrong type, versions unknown, malformed or served only after initialize) and a discover or
// an unknown method besides: each is answered, and a ping after each shows the service goes on.
TEST_F(McpEras, BadEnvelopesAreAnsweredAndServiceGoesOn) { expect_transcript("bad_envelopes"); }

// The table uses two combinations: status 1 with a null pointer for a message that refuses the
// start, and status 0 with a pointer for one that is served.
struct FirstMessageCase {
  const char* name;
  std::string line;
  int status;                  ///< exit status after the input ends
  const char* answer_pointer;  ///< for a served first message: a member its answer must have
};

TEST_F(McpEras, FirstMessageDecidesWhetherTheServiceStarts) {
  // A well-formed initialize request apart from its size, so only the length can be the reason for
  // refusing it: the padding alone is 4 << 20 = 4194304 bytes, and the JSON around it takes the
  // line past that.
  const std::string over_long =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"pad":")" + std::string(4u << 20, 'x') + R"("}})";
  // Being served is not the same as succeeding. A server/discover without an envelope and a
  // request of an unknown version both get an error answer, yet they start the service and the
  // exit status is 0.
  const FirstMessageCase cases[] = {
      {"unparsable", R"({"jsonrpc":"2.0","id":1,"method":)", 1, nullptr},
      {"response-shaped", R"({"jsonrpc":"2.0","id":1,"result":{}})", 1, nullptr},
      {"initialize with a null id", R"({"jsonrpc":"2.0","id":null,"method":"initialize","params":{}})", 1, nullptr},
      {"initialize with array params", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[]})", 1, nullptr},
      {"initialize with string params", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":"x"})", 1, nullptr},
      {"over-long line", over_long, 1, nullptr},
      {"request without an envelope", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 1, nullptr},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1, nullptr},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 1, nullptr},
      {"initialize in a batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])", 1, nullptr},
      {"server/discover", stateless_request(1, "server/discover").dump(), 0, "/result/supportedVersions"},
      {"server/discover without an envelope", R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})", 0,
       "/error/code"},
      {"stateless tools/list", stateless_request(1, "tools/list").dump(), 0, "/result/tools"},
      {"stateless request of an unknown version",
       json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}, {"params", {{"_meta", envelope("2099-01-01")}}}}
           .dump(),
       0, "/error/data/supported"},
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", 0,
       "/result/protocolVersion"},
  };
  for (const FirstMessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new process, since only the first message a process receives makes this
    // decision.
    auto server = start_server();
    server->send_line(c.line);
    // For the refused messages no answer is looked at; the exit status and the standard error text
    // below are their whole check.
    if (c.answer_pointer) {
      auto answer = server->read(60s);
      ASSERT_TRUE(answer.has_value());
      // The served lines in the table all use id 1; a missing id reads as null and fails here.
      EXPECT_EQ(answer->value("id", json()), 1);
      // Only the presence of the member is checked, not its value, so the table need not repeat
      // version lists or tools.
      EXPECT_TRUE(answer->contains(json::json_pointer(c.answer_pointer))) << answer->dump();
      // Still serving: a second request is answered too.
      json ping = exchange(*server, stateless_request(2, "ping"));
      // A missing member reads as an empty string, so an error answer fails the comparison and is
      // printed.
      EXPECT_EQ(ping.value("/result/resultType"_json_pointer, ""), "complete") << ping.dump();
    }
    // A served process goes on until its input ends, so the close has to come before the wait.
    server->close_stdin();
    EXPECT_EQ(server->wait(), c.status);
    // Read after the process has ended, when nothing more can be added to the text.
    std::string err = server->stderr_text();
    // Success must be silent, and a refusal must be exactly one line: the first newline has to be
    // the last character. For "Error: x\n", nine bytes long, find gives 8, which equals size() -
    // 1.
    if (c.status == 0)
      EXPECT_EQ(err, "");
    else
      EXPECT_TRUE(err.starts_with("Error: ") && err.ends_with("\n") && err.find('\n') == err.size() - 1) << err;
  }
}

// One process serves a handshake client and stateless requests side by side; the structured
// content and the error data are the same, only the wrapping differs.
TEST_F(McpEras, BothErasShareResultsAndErrors) {
  ASSERT_TRUE(sim_.start(tmp_.path(), {"--quiet"})) << sim_.error();
  auto server = start_server();
  // After the handshake, requests without an envelope are served, which would be refused as a
  // first message. The `_meta` of each request then selects its wrapping.
  server->initialize();
  const json call = {{"name", "capture_status"}};
  json old_answer = exchange(*server, {{"jsonrpc", "2.0"}, {"id", "old"}, {"method", "tools/call"}, {"params", call}});
  json new_answer = exchange(*server, stateless_request("new", "tools/call", call));
  // Both must be results before they are compared: two missing members would both read as null and
  // count as equal.
  ASSERT_TRUE(old_answer.contains("result")) << old_answer.dump();
  ASSERT_TRUE(new_answer.contains("result")) << new_answer.dump();
  EXPECT_FALSE(old_answer["result"].contains("resultType"));
  EXPECT_EQ(new_answer["result"]["resultType"], "complete");
  EXPECT_EQ(new_answer["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "brisel-mcp");
  // No capture is started between the two calls, so the status has no reason to differ.
  EXPECT_EQ(new_answer["result"]["structuredContent"], old_answer["result"]["structuredContent"]);
  EXPECT_EQ(new_answer["result"]["content"], old_answer["result"]["content"]);

  const json bad = {{"name", "open_capture"}, {"arguments", {{"path", ""}}}};
  json old_error = exchange(*server, {{"jsonrpc", "2.0"}, {"id", "old-e"}, {"method", "tools/call"}, {"params", bad}});
  json new_error = exchange(*server, stateless_request("new-e", "tools/call", bad));
  EXPECT_EQ(new_error["error"], old_error["error"]);
  // The equality above would also hold if neither answer had an error; this line rules that out.
  EXPECT_EQ(new_error["error"]["data"]["kind"], "invalid_parameter") << new_error.dump();

  json old_list = exchange(*server, {{"jsonrpc", "2.0"}, {"id", "old-l"}, {"method", "tools/list"}});
  json new_list = exchange(*server, stateless_request("new-l", "tools/list"));
  EXPECT_EQ(new_list["result"]["tools"], old_list["result"]["tools"]);
  EXPECT_EQ(new_list["result"]["cacheScope"], "private");
  EXPECT_TRUE(new_list["result"]["ttlMs"].is_number_unsigned());
}

// Over the real pipe: a 2025-03-26 session sends a batch and gets one array back; a request that
// repeats the agreed revision in `_meta` is served in the session; a repeated argument is refused.
TEST_F(McpEras, HandshakeSessionExtras) {
  // The handshake and the tool list work without a library, while list_devices needs one; that
  // gives the batch one success and one failure.
  auto server = start_server({"--library", "/nonexistent/libBrisel64.so"});
  server->send_line(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})");
  // value_or turns a missing answer into null, so the assertion fails instead of reading an empty
  // optional.
  ASSERT_EQ(server->read(60s).value_or(json())["result"]["protocolVersion"], "2025-03-26");
  // The adjacent literals join into one line holding three messages. The notification gets no
  // answer, so the array that comes back has two entries.
  server->send_line(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},)"
                    R"({"jsonrpc":"2.0","id":1,"method":"ping"},)"
                    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_devices"}}])");
  auto batch = server->read(60s);
  ASSERT_TRUE(batch.has_value() && batch->is_array()) << (batch ? batch->dump() : "nothing");
  ASSERT_EQ(batch->size(), 2u) << batch->dump();
  // Matched by id, so the test does not depend on the order of the answers.
  for (const json& one : *batch) {
    if (one["id"] == 1)
      EXPECT_EQ(one["result"], json::object());
    else
      EXPECT_EQ(one.value("/error/data/kind"_json_pointer, ""), "library_unavailable") << one.dump();
  }

  // On its own this `_meta` would be a bad envelope, as it has no capabilities. It names the
  // revision agreed in the handshake, so the request is served as part of the session.
  json meta = {{"io.modelcontextprotocol/protocolVersion", "2025-03-26"}};
  json listed =
      exchange(*server, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}, {"params", {{"_meta", meta}}}});
  EXPECT_EQ(listed["result"]["tools"].size(), 10u) << listed.dump();

  // Written as text because a json object cannot hold the same key twice; building it with the
  // library would lose the repeated `path`.
  server->send_line(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"open_capture","arguments":{"path":"a","path":""}}})");
  auto refused = server->read(60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["error"],
            json({{"code", -32602}, {"message", "failed to deserialize parameters: duplicate field `path`"}}));
  server->close_stdin();
  EXPECT_EQ(server->wait(), 0);
}

// Runs two waits on one server: the first lasts its full time and is watched for progress, the
// second is cancelled and must stay unanswered.
TEST_F(McpEras, StatelessWaitReportsProgressAndCanBeCancelled) {
  // The trigger never fires, so the application stays busy for the whole wait.
  ASSERT_TRUE(sim_.start(tmp_.path(), {"--quiet", "--trigger-ms", "3600000"})) << sim_.error();
  auto server = start_server();
  ASSERT_TRUE(
      exchange(*server, stateless_request("start", "tools/call", {{"name", "start_capture"}})).contains("result"));

  json wait = {{"name", "wait_for_capture"}, {"arguments", {{"timeout_seconds", 3}}}};
  json request = stateless_request("wait", "tools/call", wait);
  // Added after stateless_request has run, because that function overwrites `_meta`.
  request["params"]["_meta"]["progressToken"] = "tok";
  std::vector<json> notes;
  json answer = exchange(*server, request, &notes);
  EXPECT_EQ(answer["result"]["resultType"], "complete") << answer.dump();
  // The loop below would pass on an empty list, so at least one notification is required first.
  ASSERT_FALSE(notes.empty());
  for (const json& note : notes) {
    EXPECT_EQ(note["method"], "notifications/progress");
    EXPECT_EQ(note["params"]["progressToken"], "tok");
  }

  // Sent without reading in between, so the cancellation follows the call at once. It is a
  // notification without an id of its own and names the call by `requestId`.
  server->send(stateless_request("doomed", "tools/call", wait));
  server->send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", "doomed"}}}});
  // The cancelled wait gives up the engine at its next poll, so this call is answered then; the
  // cancelled call itself never is.
  std::vector<json> meanwhile;
  json after = exchange(*server, stateless_request("after", "tools/call", {{"name", "capture_status"}}), &meanwhile);
  EXPECT_EQ(after["result"]["resultType"], "complete") << after.dump();
  // Closing the input lets the server finish, and the drain that follows picks up whatever it
  // still wrote, so a late answer to the cancelled call would be seen.
  server->close_stdin();
  while (auto message = server->read(10s)) meanwhile.push_back(*message);
  // Messages without an id read as null here and pass.
  for (const json& message : meanwhile) EXPECT_NE(message.value("id", json()), "doomed") << message.dump();
  EXPECT_EQ(server->wait(), 0);
}

}  // namespace
}  // namespace brisel::testing

// brisel-mcp end to end: the real program on pipes, the real client library, analyser-sim.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/app_type_table.h"
#include "support/mcp_process.h"
#include "support/test_support.h"

namespace brisel::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short phases so a whole capture runs in well under a second.
const std::vector<std::string> QUICK_CAPTURE = {"--quiet", "--trigger-ms",  "50", "--capture-ms",
                                                "200",     "--analysis-ms", "200"};

class McpEndToEnd : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"TMPDIR", tmp_.path().string()}}; }
  ProcessOptions env_options() const {
    ProcessOptions options;
    options.env = env();
    return options;
  }

  std::unique_ptr<McpProcess> start_server(const std::vector<std::string>& args = {"--library",
                                                                                   library_path().string()}) {
    return std::make_unique<McpProcess>(args, env(), tmp_.path() / "mcp-stderr.txt");
  }
  void start_sim(const std::vector<std::string>& args = QUICK_CAPTURE) {
    ASSERT_TRUE(sim_.start(tmp_.path(), args)) << sim_.error();
  }
  /// A capture file written by the stand-in's own generator.
  fs::path capture_file(int rows) {
    fs::path path = tmp_.path() / ("capture-" + std::to_string(rows) + ".json");
    if (!fs::exists(path)) {
      auto result = run_process(
          {sim_path().string(), "--generate-capture", path.string(), "--rows", std::to_string(rows)}, env_options());
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    return path;
  }

  static json structured(const json& answer) {
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    if (!answer.contains("result")) return json();
    const json& result = answer["result"];
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_EQ(result["content"][0]["text"], result["structuredContent"].dump());
    return result["structuredContent"];
  }
  static std::string kind_of(const json& answer) { return answer.value("/error/data/kind"_json_pointer, ""); }

  TempDir tmp_{"brisel-mcp-e2e-"};
  SimProcess sim_;
};

TEST_F(McpEndToEnd, EveryToolSucceedsAgainstTheStandIn) {
  start_sim();
  auto server = start_server();
  json init = server->initialize();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(server->request("tools/list", json::object())["result"]["tools"].size(), 10u);

  json devices = structured(server->call("list_devices"));
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_FALSE(devices["devices"][0].get<std::string>().empty());

  std::string capture = capture_file(1200).string();
  EXPECT_EQ(structured(server->call("open_capture", {{"path", capture}, {"ignored", true}})),
            json({{"detail", "opened " + capture}, {"ok", true}}));

  json status = structured(server->call("capture_status"));
  EXPECT_TRUE(status["state"].is_string());
  EXPECT_TRUE(status.contains("progress_percent"));

  json page = structured(server->call("query_transactions", {{"limit", 100000}}));
  EXPECT_EQ(page["max_rows_per_page"], 500);
  EXPECT_EQ(page["rows"].size(), 500u);
  EXPECT_EQ(page["total_rows"], 1200);
  EXPECT_EQ(page["filtered"], false);
  EXPECT_EQ(page["source"], "la");
  ASSERT_FALSE(page["headers"].empty());

  std::string first_cell = page["rows"][0][0];
  json filtered = structured(server->call(
      "query_transactions", {{"filters", {{{"column", nullptr}, {"contains", first_cell}}}}, {"source", nullptr}}));
  EXPECT_EQ(filtered["filtered"], true);
  EXPECT_GE(filtered["total_matched"].get<int>(), 1);

  std::string report = (tmp_.path() / "report.csv").string();
  EXPECT_EQ(structured(server->call("export_report", {{"path", report}})),
            json({{"path", report}, {"rows", 1200}, {"source", "la"}}));

  std::string image = (tmp_.path() / "shot.png").string();
  EXPECT_EQ(structured(server->call("export_waveform_image", {{"path", image}}))["detail"],
            "wrote a waveform image to " + image);

  EXPECT_EQ(structured(server->call("start_capture"))["detail"], "started a capture");
  EXPECT_EQ(structured(server->call("stop_capture"))["detail"], "stopped the capture");
  json waited = structured(server->call("wait_for_capture", {{"timeout_seconds", 30}}));
  EXPECT_EQ(waited["settled"], true);
  EXPECT_GE(waited["polls"].get<int>(), 1);
  EXPECT_TRUE(waited["waited_seconds"].is_number());

  EXPECT_EQ(structured(server->call("close_capture", {{"scope", "current"}}))["detail"], "closed the current page");
  EXPECT_EQ(structured(server->call("close_capture", {{"scope", "all"}}))["detail"], "closed every page");

  server->close_stdin();
  EXPECT_EQ(server->wait(), 0) << server->stderr_text();
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// What the export_report description tells an agent: call wait_for_capture if the file must
// exist before going on. Against a slow writer the wait returns once the file is whole; with
// --export-leaves-idle it returns at once on a file that has far to go (about 10 s at that rate).
TEST_F(McpEndToEnd, WaitAfterExportReportFindsTheWholeFile) {
  struct Case {
    const char* label;
    std::vector<std::string> sim_options;
    bool whole;
  };
  const Case cases[] = {
      {"busy while writing", {"--export-rate", "200000"}, true},
      {"--export-leaves-idle", {"--export-rate", "20000", "--export-leaves-idle"}, false},
  };
  const fs::path capture = capture_file(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--quiet", "--open", capture.string()};
    args.insert(args.end(), c.sim_options.begin(), c.sim_options.end());
    SimProcess sim;
    ASSERT_TRUE(sim.start(tmp_.path(), args)) << sim.error();
    auto server = start_server();
    server->initialize();
    const fs::path report = tmp_.path() / (std::string(c.whole ? "whole" : "short") + ".csv");
    EXPECT_EQ(structured(server->call("export_report", {{"path", report.string()}}))["rows"], 2000);
    EXPECT_EQ(structured(server->call("wait_for_capture", {{"timeout_seconds", 60}}))["settled"], true);
    const std::size_t lines = lines_in(report);
    if (c.whole) {
      EXPECT_EQ(lines, 2001u);  // the header and every row
    } else {
      EXPECT_LT(lines, 2001u);
    }
    server->close_stdin();
    EXPECT_EQ(server->wait(), 0) << server->stderr_text();
  }
}

TEST_F(McpEndToEnd, WithoutOptionsTheLibraryBesideTheProgramIsFound) {
  if (DLOPEN_SKIPS_PROGRAM_RUNPATH) GTEST_SKIP() << "the sanitizer's dlopen does not search the program's RUNPATH";
  start_sim();
  auto server = start_server({});
  server->initialize();
  EXPECT_EQ(structured(server->call("list_devices"))["devices"].size(), 1u);
}

TEST_F(McpEndToEnd, ArgumentErrorIsAnsweredWithoutData) {
  auto server = start_server();
  server->initialize();
  json answer = server->call("query_transactions", {{"limit", -1}});
  EXPECT_EQ(answer["error"]["code"], -32602);
  EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("failed to deserialize parameters: "));
  EXPECT_FALSE(answer["error"].contains("data"));
  EXPECT_EQ(server->call("close_capture", {{"scope", "All"}})["error"]["code"], -32602);
}

// A line of 300,000 distinct argument keys, under the line cap: the duplicate check must not
// hold the reading thread for long (it took most of a minute when it was quadratic), so the
// ping behind it is answered. The bound only catches a hang; the figure is in bench/mcp.
TEST_F(McpEndToEnd, ManyKeysDoNotHoldUpThePingBehindThem) {
  auto server = start_server();
  server->initialize();
  std::string line =
      R"({"jsonrpc":"2.0","id":"many","method":"tools/call","params":{"name":"capture_status","arguments":{)";
  for (int i = 0; i < 300000; ++i) line += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  line += "}}}";
  ASSERT_LT(line.size(), 4u << 20);
  ASSERT_TRUE(server->send_line(line));
  ASSERT_TRUE(server->send({{"jsonrpc", "2.0"}, {"id", "ping"}, {"method", "ping"}}));
  auto pong = server->answer_to("ping", 20s);
  ASSERT_TRUE(pong.has_value()) << "the ping was not answered";
  EXPECT_EQ((*pong)["result"], json::object());
  // The call's own answer (no application runs here) comes before the ping's or after it.
  std::optional<json> call;
  for (const json& message : server->skipped)
    if (message.value("id", json()) == "many") call = message;
  if (!call) call = server->answer_to("many", 60s);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(kind_of(*call), "application_not_started") << "taken as a call: " << call->dump().substr(0, 200);
}

TEST_F(McpEndToEnd, QuickAnswersOvertakeAWaitHoldingTheEngine) {
  // The trigger never fires, so the application stays busy for the whole wait.
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  auto server = start_server();
  server->initialize();
  structured(server->call("start_capture"));
  server->send({{"jsonrpc", "2.0"},
                {"id", "wait"},
                {"method", "tools/call"},
                {"params", {{"name", "wait_for_capture"}, {"arguments", {{"timeout_seconds", 3}}}}}});
  server->send({{"jsonrpc", "2.0"},
                {"id", "path"},
                {"method", "tools/call"},
                {"params", {{"name", "open_capture"}, {"arguments", {{"path", ""}}}}}});
  server->send({{"jsonrpc", "2.0"}, {"id", "ping"}, {"method", "ping"}});
  std::vector<json> answers;
  for (int i = 0; i < 3; ++i) {
    auto message = server->read(60s);
    ASSERT_TRUE(message.has_value());
    answers.push_back(*message);
  }
  EXPECT_EQ(answers[0]["id"], "path");
  EXPECT_EQ(kind_of(answers[0]), "invalid_parameter");
  EXPECT_EQ(answers[1]["id"], "ping");
  EXPECT_EQ(answers[2]["id"], "wait");
  EXPECT_EQ(structured(answers[2])["settled"], false);
}

TEST_F(McpEndToEnd, LongWaitReportsProgressOnlyWhenAskedTo) {
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  auto server = start_server();
  server->initialize();
  structured(server->call("start_capture"));
  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token);
    json params = {{"name", "wait_for_capture"}, {"arguments", {{"timeout_seconds", 3}}}};
    if (with_token) params["_meta"] = {{"progressToken", "tok"}};
    server->send({{"jsonrpc", "2.0"}, {"id", "w"}, {"method", "tools/call"}, {"params", params}});
    std::vector<json> notes;
    json answer;
    while (auto message = server->read(60s)) {
      if (message->contains("id")) {
        answer = *message;
        break;
      }
      notes.push_back(*message);
    }
    json outcome = structured(answer);
    if (!with_token) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_FALSE(notes.empty());
    std::uint64_t last = 0;
    for (const json& note : notes) {
      EXPECT_EQ(note["method"], "notifications/progress");
      EXPECT_EQ(note["params"]["progressToken"], "tok");
      EXPECT_EQ(note["params"]["message"], outcome["state"]) << "the phase the application is in";
      std::uint64_t progress = note["params"]["progress"];
      EXPECT_GT(progress, last);
      last = progress;
    }
    EXPECT_LE(last, outcome["polls"].get<std::uint64_t>());
    EXPECT_LT(notes.size(), outcome["polls"].get<std::size_t>()) << "at most one a second";
  }
}

TEST_F(McpEndToEnd, NoProgressAfterTheCallIsCancelled) {
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  auto server = start_server();
  server->initialize();
  structured(server->call("start_capture"));
  server->send({{"jsonrpc", "2.0"},
                {"id", "w"},
                {"method", "tools/call"},
                {"params",
                 {{"name", "wait_for_capture"},
                  {"arguments", {{"timeout_seconds", 4}}},
                  {"_meta", {{"progressToken", "tok"}}}}}});
  auto first = server->read(60s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["method"], "notifications/progress") << first->dump();
  server->send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", "w"}}}});
  // Answered after the cancellation was handled: what follows it was written after that.
  server->send({{"jsonrpc", "2.0"}, {"id", "after"}, {"method", "ping"}});
  while (auto message = server->read(60s)) {
    if (message->value("id", json()) == "after") break;
  }
  // Queued behind the wait on the engine, so answered once the wait has seen its cancellation.
  server->send(McpProcess::tool_call("next", "capture_status"));
  std::vector<json> rest;
  while (auto message = server->read(60s)) {
    if (message->value("id", json()) == "next") break;
    rest.push_back(*message);
  }
  EXPECT_EQ(rest, std::vector<json>{}) << "neither progress nor an answer of the cancelled call";
}

// A client that gives up on a long wait (as an SDK does after its request timeout) and on a
// call queued behind it frees the instrument: the next call is answered long before the wait
// would have run out, and the queued call never acts.
TEST_F(McpEndToEnd, CancellationFreesTheInstrument) {
  // The trigger never fires, and the page the capture opens is the only one allowed.
  start_sim({"--quiet", "--trigger-ms", "3600000", "--max-pages", "1"});
  auto server = start_server();
  server->initialize();
  structured(server->call("start_capture"));
  server->send({{"jsonrpc", "2.0"},
                {"id", "wait"},
                {"method", "tools/call"},
                {"params",
                 {{"name", "wait_for_capture"},
                  {"arguments", {{"timeout_seconds", 600}}},
                  {"_meta", {{"progressToken", "tok"}}}}}});
  auto first = server->read(60s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["method"], "notifications/progress") << "the wait holds the engine: " << first->dump();
  server->send(McpProcess::tool_call("close", "close_capture", {{"scope", "all"}}));
  for (const char* id : {"close", "wait"})
    server->send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}});

  // Well inside the ten minutes the wait asked for.
  server->send(McpProcess::tool_call("next", "capture_status"));
  auto next = server->answer_to("next", 60s);
  ASSERT_TRUE(next.has_value()) << "the cancelled wait still holds the engine";
  EXPECT_EQ(structured(*next)["state"], "Wait For Trigger");
  for (const json& message : server->skipped) EXPECT_FALSE(message.contains("id")) << message.dump();

  json again = server->call("open_capture", {{"path", capture_file(10).string()}});
  EXPECT_EQ(kind_of(again), "page_limit_reached") << "the cancelled close_capture closed the page: " << again.dump();
}

TEST_F(McpEndToEnd, TimeoutOfEachToolSaysWhetherARepeatIsSafe) {
  // Nothing is ever answered, so each tool's first command runs out of its one second.
  start_sim({"--quiet", "--fault-never-answer", "ALL"});
  const json waited = {{"kind", "timeout"}, {"retryable", true}, {"waited_ms", 1000}};
  json unsafe = waited;
  unsafe["retryable"] = false;
  unsafe["reason"] =
      "the application may already have run this command and been slow to answer, so sending it again could "
      "apply it twice; check the current state before deciding";
  struct Case {
    const char* tool;
    json arguments;
    bool unsafe_to_repeat;
  };
  const Case cases[] = {
      {"list_devices", json::object(), false},
      {"open_capture", {{"path", "/captures/run1.json"}}, true},
      {"export_waveform_image", {{"path", "/shots/run1.png"}}, false},
      {"close_capture", {{"scope", "current"}}, true},
      {"wait_for_capture", {{"timeout_seconds", 5}}, false},
      {"export_report", {{"path", "/reports/run1.csv"}}, false},
      {"start_capture", json::object(), true},
      {"stop_capture", json::object(), true},
      {"capture_status", json::object(), false},
      {"query_transactions", json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // A server of its own for each tool: the unanswered command stays pending on its connection.
    auto server = start_server({"--library", library_path().string(), "--timeout", "1"});
    server->initialize();
    json answer = server->call(c.tool, c.arguments);
    EXPECT_EQ(answer["error"]["code"], -32603) << answer.dump();
    EXPECT_EQ(answer["error"]["data"], c.unsafe_to_repeat ? unsafe : waited);
  }
}

TEST_F(McpEndToEnd, WhatAnAgentLearnsBeforeItsFirstCallIsTheGolden) {
  std::ifstream in(BRISEL_MCP_GOLDEN);
  ASSERT_TRUE(in) << BRISEL_MCP_GOLDEN;
  const json golden = json::parse(in);
  auto server = start_server();
  json init = server->initialize();
  EXPECT_EQ(init["result"]["instructions"], golden["instructions"]);
  json listing = server->request("tools/list", json::object())["result"];
  EXPECT_EQ(listing, golden["tools/list"]) << json::diff(golden["tools/list"], listing).dump(1);
}

TEST_F(McpEndToEnd, WithToolHintsEveryToolHasATitleAndAllFourHints) {
  std::ifstream in(BRISEL_MCP_GOLDEN);
  ASSERT_TRUE(in) << BRISEL_MCP_GOLDEN;
  const json golden = json::parse(in);
  auto server = start_server({"--library", library_path().string(), "--tool-hints"});
  server->initialize();
  json listing = server->request("tools/list", json::object())["result"];
  ASSERT_EQ(listing["tools"].size(), 10u);
  for (json& tool : listing["tools"]) {
    SCOPED_TRACE(tool.value("name", ""));
    EXPECT_TRUE(tool["title"].is_string() && !tool["title"].get<std::string>().empty());
    for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
      EXPECT_TRUE(tool["annotations"][hint].is_boolean()) << hint;
    EXPECT_EQ(tool["annotations"].size(), 4u);
    tool.erase("title");
    tool.erase("annotations");
  }
  // Apart from the hints, what the agent learns is the golden.
  EXPECT_EQ(listing, golden["tools/list"]) << json::diff(golden["tools/list"], listing).dump(1);
}

TEST_F(McpEndToEnd, TwoStatusCallsAtOnceBothSucceed) {
  start_sim();
  auto server = start_server();
  server->initialize();
  for (const char* id : {"a", "b"})
    server->send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "capture_status"}}}});
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto message = server->read(60s);
    ASSERT_TRUE(message.has_value());
    ids.push_back((*message)["id"]);
    structured(*message);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(McpEndToEnd, LibraryInstalledLaterIsBoundWithoutARestart) {
  start_sim();
  fs::path later = tmp_.path() / "lib" / "libBrisel64.so";
  auto server = start_server({"--library", later.string()});
  server->initialize();
  json missing = server->call("list_devices");
  EXPECT_EQ(missing["error"]["data"], json({{"kind", "library_unavailable"}, {"retryable", false}}));
  fs::create_directories(later.parent_path());
  fs::copy_file(library_path(), later);
  EXPECT_EQ(structured(server->call("list_devices"))["devices"].size(), 1u);
}

TEST_F(McpEndToEnd, ApplicationStartedLaterIsConnectedOnTheNextCall) {
  auto server = start_server();
  server->initialize();
  json absent = server->call("capture_status");
  EXPECT_EQ(kind_of(absent), "application_not_started");
  EXPECT_EQ(absent["error"]["data"]["server_name"], "Corva_KR40");
  // The server's own temporary directory, where it looked: a host that started it without the
  // user's TMPDIR shows the agent the wrong place.
  const std::string scope = absent["error"]["data"].value("search_scope", "");
  EXPECT_NE(scope.find(tmp_.path().string()), std::string::npos) << scope;
  start_sim();
  structured(server->call("capture_status"));
}

TEST_F(McpEndToEnd, ApplicationClosedBetweenCallsIsReconnected) {
  start_sim();
  auto server = start_server();
  server->initialize();
  structured(server->call("capture_status"));
  sim_.stop();
  json lost = server->call("capture_status");
  EXPECT_TRUE(lost.contains("error")) << lost.dump();
  EXPECT_EQ(kind_of(lost), "command_failed") << lost.dump();
  start_sim();
  structured(server->call("capture_status"));
}

TEST_F(McpEndToEnd, TimeoutAdviceDependsOnTheTool) {
  start_sim({"--quiet", "--fault-delay", "*LA:CAPTURE:START=4000", "--fault-delay", "*LA:CAPTURE:STATUS?=4000"});
  auto server = start_server({"--library", library_path().string(), "--timeout", "1"});
  server->initialize();
  json start = server->call("start_capture");
  EXPECT_EQ(kind_of(start), "timeout") << start.dump();
  EXPECT_EQ(start["error"]["data"]["retryable"], false);
  EXPECT_EQ(start["error"]["data"]["waited_ms"], 1000);
  EXPECT_TRUE(start["error"]["data"].contains("reason"));
  json status = server->call("capture_status");
  EXPECT_EQ(kind_of(status), "timeout") << status.dump();
  EXPECT_EQ(status["error"]["data"]["retryable"], true);
  EXPECT_FALSE(status["error"]["data"].contains("reason"));
}

// The scan limit is the operator's: a report one row over it is refused with the limit the
// server was given, and the operator is told which option moves it; at the limit it is read.
TEST_F(McpEndToEnd, ScanLimitComesFromTheServersOption) {
  start_sim({"--quiet", "--open", capture_file(1200).string()});
  const json filter = {{"filters", {{{"column", nullptr}, {"contains", "0x"}}}}};
  auto tight = start_server({"--library", library_path().string(), "--max-scan-rows", "1199"});
  tight->initialize();
  json refused = tight->call("query_transactions", filter);
  EXPECT_EQ(kind_of(refused), "report_too_large_to_scan") << refused.dump();
  EXPECT_EQ(refused["error"]["message"],
            "the report holds 1200 rows, more than the 1199 that can be read in one go; narrow the capture");
  EXPECT_NE(refused["error"]["data"]["reason"].get<std::string>().find("brisel-mcp --max-scan-rows"),
            std::string::npos);
  tight->close_stdin();
  EXPECT_EQ(tight->wait(), 0) << tight->stderr_text();

  auto enough = start_server({"--library", library_path().string(), "--max-scan-rows", "1200"});
  enough->initialize();
  EXPECT_EQ(structured(enough->call("query_transactions", filter))["total_rows"], 1200);
}

TEST_F(McpEndToEnd, EndOfInputBeforeInitializationIsAFailure) {
  auto server = start_server();
  server->close_stdin();
  EXPECT_EQ(server->wait(), 1);
  EXPECT_TRUE(server->stderr_text().starts_with("Error: ")) << server->stderr_text();
}

TEST_F(McpEndToEnd, FirstMessageOtherThanInitializeIsAFailure) {
  auto server = start_server();
  server->send_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(server->wait(), 1);
  EXPECT_TRUE(server->stderr_text().starts_with("Error: ")) << server->stderr_text();
}

TEST_F(McpEndToEnd, EndOfInputAfterInitializationIsANormalEnd) {
  auto server = start_server();
  server->initialize();
  server->close_stdin();
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(server->stderr_text(), "");
}

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  const char* out_contains;
};

TEST(McpCommandLine, Table) {
  TempDir tmp("brisel-mcp-cli-");
  const CommandLineCase cases[] = {
      {{"--version"}, 0, "brisel-mcp 2.0.0"},
      {{"-V"}, 0, "brisel-mcp 2.0.0"},
      {{"--help"}, 0, "Seconds to wait for one command. Raise it for a large *FILE:LOAD"},
      {{"--app-type", "KR"}, 2, ""},
      {{"--timeout", "soon"}, 2, ""},
      {{"--timeout", "-1"}, 2, ""},
      {{"--timeout", "18446744073709551616"}, 2, ""},
      {{"--timeout", "0x10"}, 2, ""},
      // Accepted, as by brisel: the server starts, and ends at once on its empty input.
      {{"--timeout", "+5"}, 1, ""},
      {{"--timeout", "09"}, 1, ""},
      {{"--unknown"}, 2, ""},
      {{"extra"}, 2, ""},
      {{"--help"}, 0, "--max-scan-rows <ROWS>"},
      {{"--max-scan-rows", "0"}, 2, ""},
      {{"--max-scan-rows", "-1"}, 2, ""},
      {{"--max-scan-rows", "many"}, 2, ""},
      {{"--max-scan-rows", "18446744073709551615"}, 2, ""},
      {{"--max-scan-rows", "300000"}, 1, ""},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> argv{(bin_dir() / "brisel-mcp").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.env = {{"TMPDIR", tmp.path().string()}};
    options.timeout = 30s;
    ProcessResult result = run_process(argv, options);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    EXPECT_NE(result.out.find(c.out_contains), std::string::npos) << result.out;
    if (c.status == 2) {
      EXPECT_FALSE(result.err.empty());
    }
  }
}

TEST(McpCommandLine, AMistypedOptionIsNamedWithTheNearestOne) {
  TempDir tmp("brisel-mcp-cli-");
  const std::pair<std::string, std::string> cases[] = {
      {"--htp", "error: unrecognized option '--htp'; did you mean '--http'?\n"},
      {"--max-scan-row", "error: unrecognized option '--max-scan-row'; did you mean '--max-scan-rows'?\n"},
      {"--zzzzzzzz", "error: unrecognized option '--zzzzzzzz'\n"},
  };
  for (const auto& [typed, first_line] : cases) {
    ProcessOptions options;
    options.env = {{"TMPDIR", tmp.path().string()}};
    options.timeout = 30s;
    ProcessResult result = run_process({(bin_dir() / "brisel-mcp").string(), typed, "5"}, options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with(first_line)) << result.err;
  }
}

TEST(McpCommandLine, AcceptsEveryApplicationType) {
  TempDir tmp("brisel-mcp-cli-");
  for (const common::AppTypeRow& row : common::APP_TYPES) {
    SCOPED_TRACE(row.option);
    ProcessOptions options;
    options.env = {{"TMPDIR", tmp.path().string()}};
    options.timeout = 30s;
    // Past the command line, start-up touches neither the library nor the application: the
    // server waits for a client, and no input is the client's failure, not a refused option.
    ProcessResult result =
        run_process({(bin_dir() / "brisel-mcp").string(), "--app-type", std::string(row.option)}, options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: connection closed: the input ended before initialization\n");
  }
}

TEST(McpCommandLine, HelpNamesEveryOption) {
  ProcessResult result = run_process({(bin_dir() / "brisel-mcp").string(), "--help"});
  for (const char* text :
       {"Serve a running Corva application over MCP",
        "Path to the client library. Falls back to BRISEL_LIBRARY, then the platform default name",
        "Which application to connect to. Defaults to the library's own default", "LIBRARY", "APP_TYPE", "TIMEOUT"})
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  // Each option's line ends with its default, as brisel's help shows them; --library has none.
  std::map<std::string, std::string> line_of;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    for (const char* option : {"--library", "--app-type", "--timeout"})
      if (line.find(std::string(option) + " ") != std::string::npos) line_of[option] = line;
  EXPECT_TRUE(line_of["--timeout"].ends_with("Raise it for a large *FILE:LOAD [default: 300]")) << result.out;
  EXPECT_TRUE(line_of["--app-type"].ends_with("Defaults to the library's own default [default: kr]")) << result.out;
  EXPECT_TRUE(line_of["--library"].ends_with("then the platform default name")) << result.out;
  EXPECT_NE(result.out.find("[possible values: kr, dmx, gsl, rjm, qv, hz2k, hz3k]"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace brisel::testing

// brisel-mcp --http end to end: the real program as a process, the real client library and
// analyser-sim, spoken to over real sockets.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/test_support.h"

// Runs the brisel-mcp binary as a child process and talks to it over loopback HTTP while a
// simulated analyser plays the instrument. The fixture starts the simulator, then the server,
// which picks a free port and announces it on stderr; that port goes into the requests the tests
// post. Calls are made in two styles: in a session begun with initialize, or stateless with the
// protocol data carried in the request itself. Simulator and server are given one temporary
// directory, which also holds the server's error output. Tests about cancelling check that the
// instrument answers a fresh capture_status long before the abandoned wait would end.
extern char** environ;

namespace brisel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

/// brisel-mcp --http as a child process; SIGTERM on destruction, which must end it cleanly.
class HttpMcpProcess {
 public:
  // Spawns the server and blocks until it announces its port or 60 seconds pass. On failure port_
  // stays 0, so callers must check port() before posting.
  HttpMcpProcess(std::vector<std::string> args, const std::filesystem::path& tmpdir)
      : stderr_(tmpdir / "mcp-http.err") {
    std::vector<std::string> env = {"TMPDIR=" + tmpdir.string()};
    // The child inherits the test's environment apart from these three variables: TMPDIR is
    // replaced by the test's own directory, and a library or token set by whoever runs the tests
    // must not change the result.
    for (char** variable = environ; *variable; ++variable) {
      const std::string entry = *variable;
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("BRISEL_LIBRARY=") &&
          !entry.starts_with("BRISEL_MCP_TOKEN="))
        env.push_back(entry);
    }
    // The program path has to go in before the pointers are taken below, since inserting into the
    // vector moves its strings.
    args.insert(args.begin(), (bin_dir() / "brisel-mcp").string());
    std::vector<char*> argv;
    // argv and envp only borrow the strings' buffers, so args and env must stay unchanged until
    // posix_spawn returns. Both arrays end in a null pointer, as exec requires.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Error output goes to a file rather than a pipe, so the child can't block on a full pipe and
    // the text can still be read after it has ended. O_TRUNC clears the text of an earlier server
    // in the same directory, whose port would otherwise be picked up.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number and leaves the pid unspecified on failure. Setting -1
    // makes the wait loop and the destructor skip a child that doesn't exist.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The one line it writes once listening names the port.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = stderr_text();
      const std::string opening = "brisel-mcp: listening on http://127.0.0.1:";
      // The file may be read while the line is half written. Requiring "/mcp" after the address
      // proves the port digits are complete; stoi then stops at the slash, so "45123/mcp" gives
      // 45123 and never a cut-off 451.
      if (const auto at = text.find(opening); at != std::string::npos && text.find("/mcp", at) != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + opening.size())));
      else
        std::this_thread::sleep_for(20ms);
    }
  }
  // Does nothing when the spawn failed or a test has already called stop(), as pid_ is -1 in both
  // cases.
  ~HttpMcpProcess() {
    if (pid_ > 0) {
      EXPECT_EQ(stop(), 0) << "SIGTERM ends the server cleanly; its error output:\n" << stderr_text();
    }
  }
  // Sends the signal and polls for the exit for about 60 seconds (3000 times 20 ms), then kills
  // the child. Returns the exit status, or -1 if a signal ended it or it had to be killed, so 0
  // means it shut down by itself. Call it only while pid_ is positive: kill() with -1 addresses
  // all processes the caller may signal.
  int stop(int signal_number = SIGTERM) {
    ::kill(pid_, signal_number);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped here and its pid may be reused, so it must not be signalled again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  std::uint16_t port() const { return port_; }
  // Reads the whole file afresh on each call, so it shows what a running server has written so
  // far. A file that is missing or empty gives an empty string.
  std::string stderr_text() const {
    std::ifstream in(stderr_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path stderr_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The id is json rather than a string because JSON-RPC allows numbers and strings, and the tests
// check that it comes back with the same type.
json tool_call(const json& id, const std::string& name, const json& arguments = json::object()) {
  return {
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
}

/// The same call in the stateless revision, with the headers that go with it.
std::pair<json, std::map<std::string, std::string>> stateless_call(std::uint16_t port, const json& id,
                                                                   const std::string& name,
                                                                   const json& arguments = json::object()) {
  json call = tool_call(id, name, arguments);
  // With no session to remember them, the protocol version and client capabilities travel in the
  // request's own _meta.
  call["params"]["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                             {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  auto fields = good_headers(port);
  // These headers repeat what the body says. A caller that changes the method or target in the
  // body must change the matching header too, as the task test does.
  fields["MCP-Protocol-Version"] = "2026-07-28";
  fields["Mcp-Method"] = "tools/call";
  fields["Mcp-Name"] = name;
  return {call, fields};
}

// Returns the structured part of a tool result. An answer without a result, such as a JSON-RPC
// error, records a failure and gives null, so the caller's comparison fails too instead of
// indexing a missing key.
json structured(const std::string& body) {
  const json answer = json::parse(body);
  EXPECT_TRUE(answer.contains("result")) << body;
  return answer.contains("result") ? answer["result"]["structuredContent"] : json();
}

class McpHttpEndToEnd : public ::testing::Test {
 protected:
  void start_sim(const std::vector<std::string>& args) { ASSERT_TRUE(sim_.start(tmp_.path(), args)) << sim_.error(); }
  // Port 0 lets the system choose a free port, so test runs side by side don't collide; the real
  // number is read back from the process. Extra arguments follow the fixed ones.
  void start_server(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--http", "0", "--library", library_path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<HttpMcpProcess>(args, tmp_.path());
    ASSERT_NE(server_->port(), 0) << server_->stderr_text();
    port_ = server_->port();
  }
  /// A session begun with initialize; its header fields.
  std::map<std::string, std::string> open_session(const std::string& revision = "2025-06-18") {
    json init_request = initialize_request(0);
    // Replaces the version in the stock initialize request, so a test can choose the revision
    // whose rules the session follows.
    init_request["params"]["protocolVersion"] = revision;
    const auto init = post(port_, init_request.dump(), good_headers(port_));
    EXPECT_TRUE(init.has_value());
    auto fields = good_headers(port_);
    // Without an answer there is no session id to add, so only the plain headers are returned; the
    // failure is already recorded.
    if (!init) return fields;
    fields["Mcp-Session-Id"] = init->header("mcp-session-id");
    fields["MCP-Protocol-Version"] = revision;
    // A notification has no id and so gets no JSON-RPC answer, just status 202. It completes the
    // handshake before the session is used.
    EXPECT_EQ(post(port_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", fields)->status, 202);
    return fields;
  }

  /// Sends a request of the session and returns once it is in flight: once a probe under
  /// `id` is refused as one still running. A probe that took the id first has the request
  /// refused, which is then sent again.
  void send_in_flight(HttpConnection& connection, const std::map<std::string, std::string>& session,
                      const std::string& body, const json& id) {
    ASSERT_TRUE(connection.send(post_text(session, body)));
    // Sending only hands the bytes to the socket, so arrival has to be observed from outside. The
    // probe reuses the request's id: while the request runs, the probe is refused as a duplicate,
    // and that refusal is the proof.
    for (int attempt = 0; attempt < 500; ++attempt) {
      const auto probe = post(port_, tool_call(id, "capture_status").dump(), session);
      ASSERT_TRUE(probe.has_value());
      if (probe->body.find("still running") != std::string::npos) return;
      // The requests sent this way wait for minutes, so an early reply here means the probe held
      // the id first and the request was refused. The 1 ms read also spaces out the attempts.
      if (connection.read_reply(std::chrono::milliseconds(1))) {
        ASSERT_TRUE(connection.send(post_text(session, body)));
      }
    }
    FAIL() << "the request never arrived";
  }

  // Declaration order matters: members are destroyed in reverse, so the server stops first, then
  // the simulator, and the directory goes last. The server's destructor still reads its error file
  // from that directory.
  TempDir tmp_;
  SimProcess sim_;
  std::unique_ptr<HttpMcpProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(McpHttpEndToEnd, StartUpRefusesUnsafeSetUps) {
  const std::string empty = (tmp_.path() / "empty-token").string();
  std::ofstream(empty).close();
  // Owner-only permissions let this file get past the permission check, so that its emptiness is
  // what is refused. The shared file below is the reverse: it has content but is readable by group
  // and others.
  std::filesystem::permissions(empty, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string shared = (tmp_.path() / "shared-token").string();
  std::ofstream(shared) << "s3cret\n";
  std::filesystem::permissions(shared, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  const std::string key = (tmp_.path() / "key.pem").string();
  std::ofstream(key) << "not a key\n";
  struct Case {
    // Each case needs at least two arguments, because args[1] labels a failure; message is a
    // fragment expected in the error output.
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--http", "192.0.2.1:0", "--token-file", empty}, "--token-file"},
      {{"--http", "0.0.0.0:0"}, "--insecure-http"},
      {{"--http", "0.0.0.0:0", "--insecure-http"}, "without a token"},
      {{"--http", "0", "--token-file", (tmp_.path() / "missing").string()}, "cannot read"},
      {{"--http", "0", "--token-file", empty}, "empty"},
      {{"--http", "0", "--token-file", shared}, "run chmod 600 " + shared},
      {{"--http", "0", "--tls-cert", key}, "--tls-key"},
      {{"--http", "0", "--tls-cert", key, "--tls-key", key}, "--tls-cert"},
      {{"--http", "localhost:0"}, "IPv4"},
      {{"--token-file", empty}, "--http"},
  };
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp_.path().string()}};
  // A token inherited from the environment could change the outcome of the cases that are about
  // having none.
  options.unset_env = {"BRISEL_MCP_TOKEN"};
  // Bounds a run that wrongly accepts its arguments and goes on serving.
  options.timeout = 60s;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {(bin_dir() / "brisel-mcp").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = run_process(argv, options);
    EXPECT_EQ(result.exit_code, 2) << c.args[1] << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The refusal has to come before the server announces a port, not after.
    EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
  }
}

TEST_F(McpHttpEndToEnd, CallsReachTheInstrumentInBothEras) {
  start_sim({"--quiet", "--trigger-ms", "50", "--capture-ms", "200", "--analysis-ms", "200"});
  start_server();
  const auto session = open_session();
  const auto status = post(port_, tool_call(1, "capture_status").dump(), session);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->status, 200) << status->body;
  EXPECT_TRUE(structured(status->body).contains("state")) << status->body;

  const auto [call, fields] = stateless_call(port_, "s", "capture_status");
  const auto again = post(port_, call.dump(), fields);
  ASSERT_TRUE(again.has_value());
  // The first call used a number as its id and this one a string; it must come back unchanged.
  EXPECT_EQ(json::parse(again->body)["id"], "s");
  // The full contents can be compared because nothing starts a capture between the two calls.
  EXPECT_EQ(structured(again->body), structured(status->body)) << "the same instrument behind both";
}

TEST_F(McpHttpEndToEnd, ToolHintsReachTheListingOverHttp) {
  // No simulator is started: listing the tools needs no instrument.
  start_server({"--tool-hints"});
  const auto session = open_session();
  const auto listed =
      post(port_, json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}, {"params", json::object()}}).dump(),
           session);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->status, 200) << listed->body;
  const json tools = json::parse(listed->body)["result"]["tools"];
  // An exact count, so adding or removing a tool means updating this number.
  ASSERT_EQ(tools.size(), 10u) << listed->body;
  for (const json& tool : tools) {
    SCOPED_TRACE(tool.value("name", ""));
    EXPECT_TRUE(tool.contains("title"));
    EXPECT_EQ(tool["annotations"].size(), 4u);
  }
}

// A ten-minute wait as a task over HTTP, in a 2025-11-25 session and as a 2026-07-28 request
// with the tasks extension: answered at once, polled, cancelled, and the instrument free at once.
TEST_F(McpHttpEndToEnd, LongWaitsRunAsTasksInBothEras) {
  // The trigger is an hour away (3,600,000 ms) and the waits last 600 seconds, so neither can
  // finish during the test; a wait that ends was cancelled.
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  start_server({"--tasks"});
  const auto session = open_session("2025-11-25");
  ASSERT_EQ(post(port_, tool_call(1, "start_capture").dump(), session)->status, 200);
  json wait = tool_call(2, "wait_for_capture", {{"timeout_seconds", 600}});
  // An empty task object is enough to ask for the call to run as a task.
  wait["params"]["task"] = json::object();
  const auto created = post(port_, wait.dump(), session);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200) << created->body;
  const json task = json::parse(created->body)["result"]["task"];
  ASSERT_EQ(task.value("status", ""), "working") << created->body;
  const auto task_request = [&](const json& id, const std::string& method) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", {{"taskId", task["taskId"]}}}}.dump();
  };
  EXPECT_EQ(json::parse(post(port_, task_request(3, "tasks/get"), session)->body)["result"]["status"], "working");
  EXPECT_EQ(json::parse(post(port_, task_request(4, "tasks/cancel"), session)->body)["result"]["status"], "cancelled");
  // Cancelling the wait leaves the capture itself running, still waiting for its trigger. The
  // stateless half below relies on that and starts no capture of its own.
  EXPECT_EQ(structured(post(port_, tool_call(5, "capture_status").dump(), session)->body)["state"], "Wait For Trigger");

  auto [call, fields] = stateless_call(port_, "w", "wait_for_capture", {{"timeout_seconds", 600}});
  // Replaces the empty capabilities from stateless_call: here the client has to declare the tasks
  // extension in the request to be given a task.
  call["params"]["_meta"]["io.modelcontextprotocol/clientCapabilities"] = {
      {"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}};
  const auto answered = post(port_, call.dump(), fields);
  ASSERT_TRUE(answered.has_value());
  const json handle = json::parse(answered->body)["result"];
  ASSERT_EQ(handle.value("resultType", ""), "task") << answered->body;
  // The follow-up requests are stateless too, so they carry the same _meta as the call that
  // created the task.
  json ask = {{"jsonrpc", "2.0"},
              {"id", "g"},
              {"method", "tasks/get"},
              {"params", {{"taskId", handle["taskId"]}, {"_meta", call["params"]["_meta"]}}}};
  fields["Mcp-Method"] = "tasks/get";
  // For task methods the name header holds the task id instead of a tool name.
  fields["Mcp-Name"] = handle["taskId"];
  EXPECT_EQ(json::parse(post(port_, ask.dump(), fields)->body)["result"]["status"], "working");
  // The chained assignment sets body and header together, so the two can't disagree.
  ask["method"] = fields["Mcp-Method"] = "tasks/cancel";
  const auto acknowledged = post(port_, ask.dump(), fields);
  EXPECT_EQ(acknowledged->status, 200) << acknowledged->body;
  // Here the cancel reply is checked only for its status code, so a further tasks/get confirms the
  // cancelled state. In the session half the cancel reply carried that state itself.
  ask["method"] = fields["Mcp-Method"] = "tasks/get";
  EXPECT_EQ(json::parse(post(port_, ask.dump(), fields)->body)["result"]["status"], "cancelled");
  EXPECT_EQ(structured(post(port_, tool_call(6, "capture_status").dump(), session)->body)["state"], "Wait For Trigger");
}

TEST_F(McpHttpEndToEnd, ProgressComesOverTheRequestsStream) {
  // Trigger, capture and analysis take about 2.75 seconds together: long enough for progress to be
  // reported, and well inside the 60-second wait.
  start_sim({"--quiet", "--trigger-ms", "50", "--capture-ms", "2500", "--analysis-ms", "200"});
  start_server();
  const auto session = open_session();
  ASSERT_EQ(post(port_, tool_call(1, "start_capture").dump(), session)->status, 200);
  json wait = tool_call("w", "wait_for_capture", {{"timeout_seconds", 60}});
  wait["params"]["_meta"] = {{"progressToken", "tok"}};
  const auto reply = post(port_, wait.dump(), session);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header("content-type"), "text/event-stream");
  const auto events = reply->events();
  ASSERT_GE(events.size(), 2u) << reply->body;
  // Checks everything but the last event, which is the answer. Writing i + 1 < size() avoids the
  // unsigned wrap-around that size() - 1 would have on an empty list.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["method"], "notifications/progress");
    EXPECT_EQ(events[i]["params"]["progressToken"], "tok");
  }
  EXPECT_EQ(events.back()["id"], "w") << "the answer ends the stream";
  EXPECT_EQ(events.back()["result"]["structuredContent"]["state"], "Analysis Finished") << events.back().dump();
}

// A client that drops its request frees the instrument: the next call is answered long
// before the wait it dropped would have run out.
TEST_F(McpHttpEndToEnd, ADroppedRequestFreesTheInstrument) {
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  start_server();
  for (const bool in_session : {true, false}) {
    SCOPED_TRACE(in_session ? "in a session" : "stateless");
    const auto session = open_session();
    ASSERT_EQ(post(port_, tool_call(1, "start_capture").dump(), session)->status, 200);
    // Built for both rounds because a structured binding needs its initialiser; the session round
    // replaces both values.
    auto [wait, fields] = stateless_call(port_, "w", "wait_for_capture", {{"timeout_seconds", 600}});
    if (in_session) {
      wait = tool_call("w", "wait_for_capture", {{"timeout_seconds", 600}});
      fields = session;
    }
    // Adds to the existing _meta in the stateless round, where replacing it would lose the
    // protocol version, and creates it in the session round.
    wait["params"]["_meta"]["progressToken"] = "tok";
    {
      HttpConnection waiting(port_);
      waiting.send(post_text(fields, wait.dump()));
      // Waiting for the first progress event makes sure the call is running before the connection
      // is dropped; otherwise the drop could come before the wait has begun.
      ASSERT_TRUE(waiting.read_until("notifications/progress")) << "the wait holds the engine";
    }  // dropped
    const auto next = post(port_, tool_call(2, "capture_status").dump(), session);
    ASSERT_TRUE(next.has_value()) << "the dropped wait still holds the engine";
    EXPECT_EQ(structured(next->body)["state"], "Wait For Trigger");
  }
}

// The drop is seen whatever else the connection brought: a request pipelined behind the
// pending one, or the other calls of a batch, which are cancelled with it.
TEST_F(McpHttpEndToEnd, ADropIsSeenWithARequestPipelinedBehind) {
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  start_server();
  const json long_wait = {{"timeout_seconds", 600}};
  {
    const auto session = open_session();
    ASSERT_EQ(post(port_, tool_call(1, "start_capture").dump(), session)->status, 200);
    // No progress: nothing is written to the connection that could show the drop.
    const json wait = tool_call("w", "wait_for_capture", long_wait);
    {
      HttpConnection waiting(port_);
      // Without progress events there is nothing to read, so the probe is what shows that the wait
      // is running.
      send_in_flight(waiting, session, wait.dump(), "w");
      // The reply to this request is never read. It leaves unread input behind the pending call,
      // so the server has to notice the closed connection despite it.
      waiting.send(post_text(session, tool_call(2, "capture_status").dump()));
    }  // dropped
    const auto next = post(port_, tool_call(3, "capture_status").dump(), session);
    ASSERT_TRUE(next.has_value()) << "the dropped wait still holds the engine";
    EXPECT_EQ(structured(next->body)["state"], "Wait For Trigger");
  }
}

TEST_F(McpHttpEndToEnd, ADroppedBatchCancelsEveryCall) {
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  start_server();
  const json long_wait = {{"timeout_seconds", 600}};
  {
    // This revision is used because it allows JSON-RPC batches; the fixture's default one removed
    // them.
    const auto session = open_session("2025-03-26");
    ASSERT_EQ(post(port_, tool_call(1, "start_capture").dump(), session)->status, 200);
    // Both calls wait up to 600 seconds, so cancelling just one would leave the other holding the
    // instrument and the status call below unanswered.
    const json batch =
        json::array({tool_call("w1", "wait_for_capture", long_wait), tool_call("w2", "wait_for_capture", long_wait)});
    {
      HttpConnection waiting(port_);
      send_in_flight(waiting, session, batch.dump(), "w2");
    }  // dropped
    const auto next = post(port_, tool_call(3, "capture_status").dump(), session);
    ASSERT_TRUE(next.has_value()) << "a call of the dropped batch still holds the engine";
    EXPECT_EQ(structured(next->body)["state"], "Wait For Trigger");
  }
}

// SIGTERM or SIGINT while a call waits for a report the application writes slowly (minutes
// at this rate): the transfer is given up, its temporary file removed, and the server ends
// with status 0 at once.
TEST_F(McpHttpEndToEnd, StopRequestDuringATransferRemovesItsFile) {
  const auto capture = tmp_.path() / "capture.json";
  ASSERT_EQ(run_process({sim_path().string(), "--generate-capture", capture.string(), "--rows", "3000"}).exit_code, 0);
  // The simulator stays up for both rounds; only the server is restarted.
  start_sim({"--quiet", "--open", capture.string(), "--export-rate", "2000"});
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    start_server();
    auto [call, fields] = stateless_call(port_, "page", "query_transactions", {{"filters", {{{"contains", "x"}}}}});
    HttpConnection calling(port_);
    ASSERT_TRUE(calling.send(post_text(fields, call.dump())));
    // The signal must land in the middle of a transfer. If it came earlier, there would be no file
    // to remove and the final check would prove nothing.
    ASSERT_TRUE(wait_for_export_under_way(tmp_.path())) << "no transfer began";
    // stop() returns only after the process is reaped, so the directory is examined when the
    // server can no longer write to it. The client's connection is still open, and must not delay
    // the exit.
    EXPECT_EQ(server_->stop(signal_number), 0) << server_->stderr_text();
    server_.reset();
    EXPECT_EQ(export_files_in(tmp_.path()), std::vector<std::string>{});
  }
}

TEST_F(McpHttpEndToEnd, ASecondRequestWhileTheFirstStreamsIsAnsweredAfterIt) {
  start_sim({"--quiet", "--trigger-ms", "3600000"});
  start_server();
  const auto session = open_session();
  ASSERT_EQ(post(port_, tool_call(1, "start_capture").dump(), session)->status, 200);
  // The trigger is an hour away, so the 2-second limit is what ends this wait and its stream.
  json wait = tool_call("w", "wait_for_capture", {{"timeout_seconds", 2}});
  wait["params"]["_meta"] = {{"progressToken", "tok"}};
  HttpConnection connection(port_);
  connection.send(post_text(session, wait.dump()));
  // Once progress has arrived the first stream is known to be open, so the next request really is
  // sent during it.
  ASSERT_TRUE(connection.read_until("notifications/progress"));
  connection.send(post_text(session, tool_call(2, "capture_status").dump()));
  // HTTP/1.1 replies on one connection come in request order. The status call could be answered
  // quickly, but its reply has to follow the end of the stream and not be mixed into it.
  const auto first = connection.read_reply();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->events().back()["id"], "w");
  const auto second = connection.read_reply();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(json::parse(second->body)["id"], 2);
}

}  // namespace
}  // namespace brisel::testing

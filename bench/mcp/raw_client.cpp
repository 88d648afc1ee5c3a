// brisel-mcp driven over a bare pipe, one request at a time: the server's own share of a
// tools/call without any client library's work in the figure. Times a ping (the pipe round trip
// through the server's reader and writer), capture_status and a 500-row query_transactions page.
// Prints one JSON object of latencies.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "latency.h"

// POSIX leaves this declaration to the program; handing it to posix_spawn gives the server this
// process's environment.
extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mcp_raw_client: %s\n", what.c_str());
  std::exit(1);
}

// Owns the child process and this side's two pipe ends. Requests go strictly one at a time,
// because answers are matched to requests only by their order.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::string& library) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The child must not keep this side's ends. Holding the write end of its own input, it would
    // never see that input end, and the destructor's waitpid would block.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> args = {program, "--library", library};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn; the null
    // pointer ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    // With the server's output end still open here, read would not report end of file after the
    // server exits, and read_line would wait forever.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  ~ServerProcess() {
    // Closing the input comes first because it tells the server to finish; the output stays open
    // until the server has exited, so it can still write while ending.
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }

  void send(const std::string& line) {
    // The newline marks the end of a message, so the line itself must hold none; dump() without
    // indentation escapes those inside strings.
    std::string framed = line + "\n";
    if (write(in_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) fail("write failed");
  }

  // The answer's text, unparsed: parsing a large page here would put a client's work in the figure.
  std::string request(const std::string& line) {
    send(line);
    return read_line();
  }

 private:
  std::string read_line() {
    for (;;) {
      // One read may bring part of a line or more than one. A line of 150000 bytes takes at least
      // three reads of up to 65536; bytes past its newline stay buffered for the next call.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) fail("the server closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

using brisel::bench::Latency;
using brisel::bench::measure_latency;

// The fixed id is enough because no two requests are ever outstanding together.
std::string call(const char* tool, const nlohmann::json& arguments) {
  return nlohmann::json{
      {"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// The server writes keys in ascending order, so a successful call's answer always carries this.
void expect_success(const std::string& answer, const char* what) {
  if (answer.find(R"("isError":false)") == std::string::npos) fail(std::string(what) + " failed: " + answer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: mcp_raw_client BRISEL_MCP LIBRARY CAPTURE ITERATIONS");
  const int iterations = std::atoi(argv[4]);
  ServerProcess server(argv[1], argv[2]);
  server.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                 R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  // A notification has no id and gets no answer, so request() would wait here for a line that
  // never comes.
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  expect_success(server.request(call("open_capture", {{"path", argv[3]}})), "open_capture");

  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  Latency ping_figures = measure_latency(iterations, [&] { server.request(ping); });
  // Serialised once, ahead of the loop, so that building the JSON stays out of the latency.
  const std::string status = call("capture_status", nlohmann::json::object());
  Latency status_figures =
      measure_latency(iterations, [&] { expect_success(server.request(status), "capture_status"); });
  const std::string page = call("query_transactions", {{"limit", 500}});
  Latency page_figures =
      measure_latency(iterations, [&] { expect_success(server.request(page), "query_transactions"); });
  expect_success(server.request(call("close_capture", {{"scope", "all"}})), "close_capture");

  std::printf(
      "{\"ping\":{\"median_us\":%.1f,\"mean_us\":%.1f},\"capture_status\":{\"median_us\":%.1f,\"mean_us\":%.1f},"
      "\"query_500\":{\"median_us\":%.1f,\"mean_us\":%.1f}}\n",
      ping_figures.median_us, ping_figures.mean_us, status_figures.median_us, status_figures.mean_us,
      page_figures.median_us, page_figures.mean_us);
  return 0;
}

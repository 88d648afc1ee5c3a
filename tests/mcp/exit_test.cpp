// How brisel-mcp ends when its client goes: answers of calls still running are dropped, a read
// error on standard input is a failure, and a client that stops reading cannot keep it alive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mcp_process.h"
#include "support/test_support.h"

namespace brisel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Has no newline at its end: the two users add it, one by hand and one through send_line. The id 1
// is what the socket test looks for in the answer.
const std::string INITIALIZE_REQUEST =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"exit-test","version":"1"}}})";

class McpExit : public ::testing::Test {
 protected:
  // The standard error path is fixed, so a second server in the same test uses the same file as
  // the first.
  std::unique_ptr<McpProcess> start_server() {
    return std::make_unique<McpProcess>(std::vector<std::string>{"--library", library_path().string()},
                                        std::map<std::string, std::string>{{"TMPDIR", tmp_.path().string()}},
                                        tmp_.path() / "mcp-stderr.txt");
  }

  TempDir tmp_{"brisel-mcp-exit-"};
  SimProcess sim_;
};

TEST_F(McpExit, AnswerOfACallStillRunningWhenTheInputEndsIsDropped) {
  // The trigger never fires, so the wait runs its whole two seconds.
  ASSERT_TRUE(sim_.start(tmp_.path(), {"--quiet", "--trigger-ms", "3600000"})) << sim_.error();
  auto server = start_server();
  server->initialize();
  // Makes the application busy, which gives the wait that follows something to wait for.
  ASSERT_TRUE(server->call("start_capture").contains("result"));
  server->send({{"jsonrpc", "2.0"},
                {"id", "late"},
                {"method", "tools/call"},
                {"params", {{"name", "wait_for_capture"}, {"arguments", {{"timeout_seconds", 2}}}}}});
  // The input ends while the two-second wait is still running. The loop then reads until the
  // output gives nothing more; notifications may pass, but any message with an id would be an
  // answer that should have been dropped.
  server->close_stdin();
  while (auto message = server->read(60s)) EXPECT_FALSE(message->contains("id")) << message->dump();
  EXPECT_EQ(server->wait(), 0) << server->stderr_text();
}

// A client that goes away during a ten-minute wait does not keep the program for ten minutes,
// and the call it left queued behind the wait never acts.
TEST_F(McpExit, InputEndingDuringALongWaitEndsItAndTheQueuedCallNeverStarts) {
  // The trigger never fires, and the page the capture opens is the only one allowed.
  ASSERT_TRUE(sim_.start(tmp_.path(), {"--quiet", "--trigger-ms", "3600000", "--max-pages", "1"})) << sim_.error();
  auto server = start_server();
  server->initialize();
  ASSERT_TRUE(server->call("start_capture").contains("result"));
  // The progress token is there for the test's sake: the first notification shows that the wait
  // has begun.
  server->send({{"jsonrpc", "2.0"},
                {"id", "wait"},
                {"method", "tools/call"},
                {"params",
                 {{"name", "wait_for_capture"},
                  {"arguments", {{"timeout_seconds", 600}}},
                  {"_meta", {{"progressToken", "tok"}}}}}});
  // Reading it before the next send fixes the order: the wait already holds the engine, so
  // close_capture can only queue behind it.
  auto first = server->read(60s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["method"], "notifications/progress") << "the wait holds the engine: " << first->dump();
  server->send(McpProcess::tool_call("close", "close_capture", {{"scope", "all"}}));
  server->close_stdin();
  // One minute is far below the 600 seconds the wait asked for, so an exit in time means the wait
  // was cut short.
  EXPECT_EQ(server->wait(60s), 0) << "killed after a minute: the wait ran on. " << server->stderr_text();

  // The simulator has kept its state, so a second server can tell what the first one did. With one
  // page allowed and still open, open_capture must fail with page_limit_reached; had the queued
  // close_capture run, there would be room for a page.
  auto next = start_server();
  next->initialize();
  json opened = next->call("open_capture", {{"path", "/captures/run1.json"}});
  EXPECT_EQ(opened.value("/error/data/kind"_json_pointer, ""), "page_limit_reached")
      << "the queued close_capture closed the page: " << opened.dump();
}

// A host ends a stdio server with SIGTERM, a shell's Ctrl-C sends SIGINT. Either, while a call
// waits for a report the application writes slowly (minutes at this rate): the transfer is
// given up, its temporary file removed, and the program ends with status 0 at once.
TEST_F(McpExit, StopRequestDuringATransferRemovesItsFileAndEndsNormally) {
  const auto capture = tmp_.path() / "capture.json";
  ASSERT_EQ(run_process({sim_path().string(), "--generate-capture", capture.string(), "--rows", "3000"}).exit_code, 0);
  ASSERT_TRUE(sim_.start(tmp_.path(), {"--quiet", "--open", capture.string(), "--export-rate", "2000"}))
      << sim_.error();
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    auto server = start_server();
    server->initialize();
    server->send(McpProcess::tool_call("page", "query_transactions", {{"filters", {{{"contains", "x"}}}}}));
    ASSERT_TRUE(wait_for_export_under_way(tmp_.path())) << "no transfer began";
    server->send_signal(signal_number);
    EXPECT_EQ(server->wait(60s), 0) << server->stderr_text();
    while (auto message = server->read(1s)) EXPECT_FALSE(message->contains("id")) << message->dump();
    EXPECT_EQ(export_files_in(tmp_.path()), std::vector<std::string>{});
  }
}

TEST_F(McpExit, ClientThatStopsReadingAndClosesItsInputCannotHoldTheExit) {
  auto server = start_server();
  server->initialize();
  // Far more answers than a pipe holds, none of them read.
  for (int i = 0; i < 300; ++i)
    server->send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) + R"(,"method":"tools/list"})");
  server->close_stdin();
  // No read happens anywhere after the handshake, so the server may be stuck in a write when its
  // input ends and still has to exit.
  EXPECT_EQ(server->wait(60s), 0) << "killed after a minute: the exit waited on a write nobody reads";
}

TEST_F(McpExit, StandardOutputThatTakesNothingIsAFailure) {
  struct Case {
    const char* label;
    const char* redirect;
    const char* report;
  };
  // Writing to /dev/full fails with "No space left on device", and `>&-` starts the program with
  // descriptor 1 closed, which gives "Bad file descriptor".
  const Case cases[] = {
      {"full", "> /dev/full",
       "Error: the transport failed: could not write standard output: No space left on device\n"},
      {"closed", ">&-", "Error: the transport failed: could not write standard output: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessOptions options;
    options.env = {{"TMPDIR", tmp_.path().string()}};
    // One request is enough: its answer is the write that fails.
    options.stdin_text = INITIALIZE_REQUEST + "\n";
    options.timeout = 60s;
    // exec replaces the shell, so the exit code is that of the server itself. The two paths arrive
    // as $0 and $1 and need no escaping inside the command text.
    std::string command = "exec \"$0\" --library \"$1\" " + std::string(c.redirect);
    ProcessResult result =
        run_process({"/bin/sh", "-c", command, (bin_dir() / "brisel-mcp").string(), library_path().string()}, options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.report);
  }
}

/// brisel-mcp with one end of a socket pair as both standard input and output.
class SocketServer {
 public:
  // One socket serves both directions because closing it with unread data resets the connection,
  // which the server sees as a read error. Closing a pipe would only give it an ordinary end of
  // input.
  explicit SocketServer(const std::filesystem::path& tmpdir) {
    int fds[2];
    // Close-on-exec removes both original descriptors from the server, while the dup2 copies stay
    // open. If the server kept a copy of fds[0], closing the test's end would not end the
    // connection.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    stderr_path_ = tmpdir / "mcp-stderr.txt";
    std::string program = (bin_dir() / "brisel-mcp").string();
    std::string library = library_path().string();
    pid_ = ::fork();
    // The child leaves this block only through execl or _exit, so it never goes on to run the
    // tests or destructors of its parent.
    if (pid_ == 0) {
      ::dup2(fds[1], STDIN_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "--library", library.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent keeps only its own end; the other one now belongs to the child alone.
    fd_ = fds[0];
  }
  // Closes first, so that the server sees its input end, and then reaps it unless wait() has done
  // so already.
  ~SocketServer() {
    close();
    if (pid_ > 0 && !status_) wait();
  }

  // A failed ASSERT leaves only this function, not the test that called it. A short write counts
  // as a failure.
  void send_line(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  /// Blocks until something has arrived, without reading it.
  bool wait_readable() {
    // Gives up after 60 seconds. A timeout returns 0 and an error -1, and both come out as false.
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, 60000) == 1;
  }
  // Does a single read, so it returns what has arrived, up to 64 KiB, and not necessarily one
  // whole line. End of input and errors both give an empty string.
  std::string read_some() {
    char buffer[65536];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // May be called twice: the destructor calls it again after a test has, and fd_ is then -1.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Polls for about a minute, 6000 times 10 ms, and then kills the process. Returns the exit code,
  // or -1 if a signal ended it. The status is kept because a child can be reaped only once.
  int wait() {
    for (int i = 0; i < 6000 && !status_; ++i) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_)
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      else
        std::this_thread::sleep_for(10ms);
    }
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
    return *status_;
  }
  std::string stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  // Empty until the process has been reaped, so it also tells wait() and the destructor whether
  // there is anything left to do.
  std::optional<int> status_;
  std::filesystem::path stderr_path_;
};

TEST_F(McpExit, ReadErrorAfterInitializationIsAFailure) {
  SocketServer server(tmp_.path());
  server.send_line(INITIALIZE_REQUEST);
  ASSERT_TRUE(server.wait_readable());
  // Takes the first answer out of the socket, so that the next wait_readable can only be satisfied
  // by the answer to the ping.
  ASSERT_NE(server.read_some().find(R"("id":1)"), std::string::npos);
  // Closing with an answer still unread resets the connection: the server's next read fails.
  server.send_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The answer must have arrived before the close. With nothing unread there would be no reset,
  // and the server would see a normal end of input.
  ASSERT_TRUE(server.wait_readable());
  server.close();
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.stderr_text(),
            "Error: the transport failed: could not read standard input: Connection reset by peer\n");
}

}  // namespace
}  // namespace brisel::testing

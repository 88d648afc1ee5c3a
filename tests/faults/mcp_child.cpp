// brisel-mcp on pipes for the fault matrix.
#include "faults/mcp_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace brisel::faults {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs brisel-mcp as a child over two pipes and exchanges JSON-RPC messages with it, one per line.
// The constructor forks and keeps the parent's pipe ends; send_line writes requests, next cuts the
// raw output held in pending_ into messages, and answer_to picks out an answer by id on top of
// next. A session ends with close_input and then wait_exit, which the destructor also goes
// through. A value of -1 in pid_, in_fd_ or out_fd_ means there is nothing to use, so after a
// failed start the calls report failure instead of blocking.
McpChild::McpChild(const std::filesystem::path& tmpdir, const std::vector<std::string>& args) {
  // A child that has gone away must show as a failed write, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The process id and a clock reading in the name give children that share one directory a log
  // each.
  err_path_ = tmpdir / ("brisel-mcp-stderr-" + std::to_string(::getpid()) + "-" +
                        std::to_string(Clock::now().time_since_epoch().count()) + ".log");
  int to_child[2];
  int from_child[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies stay open.
  // Otherwise the child would hold a write end of its own input and never see that input end.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  const std::string program = (testing::bin_dir() / "brisel-mcp").string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::string tmp_env = tmpdir.string();
  const std::string lib_env = testing::library_path().string();
  const std::string err_path = err_path_.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::setenv("TMPDIR", tmp_env.c_str(), 1);
    ::setenv("BRISEL_LIBRARY", lib_env.c_str(), 1);
    // execv takes a null-terminated array of mutable pointers; argv_text owns the characters they
    // point to.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (pid_ < 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return;
  }
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
}

McpChild::~McpChild() {
  close_input();
  // End of input gives the child ten seconds to leave. After that it is killed, and the blocking
  // waitpid reaps it so that no zombie stays.
  if (pid_ > 0 && wait_exit(std::chrono::seconds(10)) < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  std::error_code ec;
  // The error_code form keeps a log that was never created from throwing out of the destructor.
  std::filesystem::remove(err_path_, ec);
}

bool McpChild::send_line(const std::string& line) {
  if (in_fd_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take a long line in pieces, so each write resumes at `done`; a write interrupted
    // by a signal is retried.
    const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

json McpChild::tool_call(const json& id, const std::string& name, const json& arguments) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
}

bool McpChild::initialize() {
  send({{"jsonrpc", "2.0"},
        {"id", "init"},
        {"method", "initialize"},
        {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                    {"clientInfo", {{"name", "fault-matrix"}, {"version", "1"}}}}}});
  const auto answer = answer_to("init", std::chrono::seconds(60));
  // An error answer counts as failure, and the initialized notification is then not sent.
  if (!answer || !answer->contains("result")) return false;
  return send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

std::optional<json> McpChild::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the clock or the pipe is looked at. With "a\nb" in
    // pending_, this call takes "a" and "b" waits for its line feed.
    if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
      const std::string line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      json parsed = json::parse(line, nullptr, false);
      // Returning the bad text as an object lets the caller tell it from a timeout, which is an
      // empty result.
      if (parsed.is_discarded()) return json{{"unparsable_line", line}};
      return parsed;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      // The next pass finds no full line and a closed descriptor, so it returns empty; later calls
      // do the same.
      continue;
    }
    pending_.append(buffer, std::size_t(n));
  }
}

std::optional<json> McpChild::answer_to(const json& id, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One deadline covers all messages read on the way, so a stream of other answers cannot extend
    // the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    if (message->contains("id") && (*message)["id"] == id) return message;
    skipped.push_back(std::move(*message));
  }
}

void McpChild::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

int McpChild::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return exit_status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by a signal is reported as the shell does: SIGKILL, number 9, gives 128 + 9
      // = 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The id may be reused once the child is reaped, so it is forgotten here and later calls
      // return the stored status.
      pid_ = -1;
      return exit_status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string McpChild::error_text() const {
  std::ifstream in(err_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brisel::faults

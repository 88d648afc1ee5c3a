// The real brisel-mcp as a child process on pipes: send lines, read answers as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::testing {

class McpProcess {
 public:
  /// Starts bin_dir()/`program` (brisel-mcp unless told) with `args` and the extra environment
  /// (TMPDIR at least); an inherited BRISEL_LIBRARY is removed first. Standard error goes to
  /// `stderr_file`.
  McpProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::filesystem::path& stderr_file, const std::string& program = "brisel-mcp");
  /// Closes its input and waits for it, killing it if it does not end.
  ~McpProcess();
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  bool started() const { return pid_ > 0; }

  /// Writes `line` and a line feed; false when the pipe is broken.
  bool send_line(const std::string& line);
  bool send(const nlohmann::json& message) { return send_line(message.dump()); }
  /// The next message written by the server, or empty after `timeout` or at its end. A line
  /// that is not JSON comes back as {"unparsable_line": line}.
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// The next line written by the server, exactly as written, without its line feed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Reads messages until the answer with this id; the others read on the way are kept in
  /// `skipped`.
  std::optional<nlohmann::json> answer_to(const nlohmann::json& id,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<nlohmann::json> skipped;

  /// Sends a request and reads until its answer; null when none came.
  nlohmann::json request(const std::string& method, const nlohmann::json& params,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// initialize, then notifications/initialized; returns the initialize answer.
  nlohmann::json initialize();
  /// tools/call with `arguments`; the whole answer.
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// A tools/call request, for tests that send several before reading.
  static nlohmann::json tool_call(const nlohmann::json& id, const std::string& name,
                                  const nlohmann::json& arguments = nlohmann::json::object());

  /// Closes the child's standard input: the end of the session.
  void close_stdin();
  /// Sends the child a signal, as a host or a shell would.
  void send_signal(int number);
  /// Waits for the exit status (-1 when killed after `timeout`, or ended by a signal).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string stderr_text() const;
  int next_id() { return ++last_id_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::filesystem::path stderr_file_;
  int last_id_ = 100;
  std::optional<int> status_;
};

}  // namespace brisel::testing

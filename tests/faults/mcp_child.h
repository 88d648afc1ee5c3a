// brisel-mcp as a child process on pipes: write request lines, read answers as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::faults {

class McpChild {
 public:
  /// Starts brisel-mcp with TMPDIR=tmpdir, the built library and `args`.
  McpChild(const std::filesystem::path& tmpdir, const std::vector<std::string>& args = {});
  /// Closes its input and kills it if it has not ended.
  ~McpChild();
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  bool started() const { return pid_ > 0; }

  /// Writes `line` and a line feed; false when the pipe is broken.
  bool send_line(const std::string& line);
  bool send(const nlohmann::json& message) { return send_line(message.dump()); }
  /// Sends initialize and notifications/initialized and waits for the answer.
  bool initialize();
  /// A tools/call request.
  static nlohmann::json tool_call(const nlohmann::json& id, const std::string& name,
                                  const nlohmann::json& arguments = nlohmann::json::object());

  /// The next answer line, parsed; empty when none came within `timeout` or the output ended.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout);
  /// Reads answers until the one with this id; the others read on the way are kept in `skipped`.
  std::optional<nlohmann::json> answer_to(const nlohmann::json& id, std::chrono::milliseconds timeout);
  /// Answers read past by answer_to.
  std::vector<nlohmann::json> skipped;

  /// Closes the child's standard input: the end of the session.
  void close_input();
  /// Waits for the child to end; its exit status, or -1 if it is still running at the timeout.
  int wait_exit(std::chrono::milliseconds timeout);
  /// What the child wrote to standard error (read once it has ended).
  std::string error_text() const;

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path err_path_;
  std::string pending_;
  int exit_status_ = -1;
};

}  // namespace brisel::faults

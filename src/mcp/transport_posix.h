// The POSIX transport: lines from a file descriptor, messages to one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/transport.h"

namespace brisel::mcp {

/// Reads lines from a file descriptor (standard input in the program).
class FdLineSource final : public ChunkedLineSource {
 public:
  explicit FdLineSource(int fd, std::size_t max_line = MAX_LINE_BYTES);
  ~FdLineSource() override;
  FdLineSource(const FdLineSource&) = delete;
  FdLineSource& operator=(const FdLineSource&) = delete;
  std::optional<std::string> failure() const override { return failure_; }

 private:
  std::size_t read_some(char* data, std::size_t size) override;
  void wake() override;

  int fd_;
  int wake_read_ = -1;  ///< a pipe that `wake` writes to, watched beside the input
  int wake_write_ = -1;
  std::optional<std::string> failure_;
};

/// Writes to a file descriptor with plain write(2) calls under one mutex: no buffering that
/// could hold a message back or interleave two of them.
///
/// Given the client's input as `input_fd`, a pipe or socket output is made non-blocking so
/// that a write never waits for ever: while the input is open it waits as long as the
/// client takes to read, but once the client has closed its input a write that makes no
/// progress for HUNG_UP_WRITE_GRACE is given up, and everything after it is dropped. Nobody
/// is left to read it, and the program must still be able to end.
class FdMessageSink final : public MessageSink {
 public:
  explicit FdMessageSink(int fd, int input_fd = -1);
  /// False when the output failed; a message dropped for a client that has hung up is not a
  /// failure of the output.
  bool write(std::string_view message) override;
  std::optional<std::string> failure() const override;

 private:
  /// Waits until the output takes more; false when the write is to be given up.
  bool wait_writable();

  int fd_;
  int input_fd_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  bool broken_ = false;
  bool input_hung_up_ = false;
  bool abandoned_ = false;
};

}  // namespace brisel::mcp

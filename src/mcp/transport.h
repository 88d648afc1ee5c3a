// Newline-delimited message transport: read a line, write a message whole and flushed.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::mcp {

struct InputLine {
  std::string text;
  bool too_long = false;  ///< the line passed the cap; `text` is empty and the rest was skipped
};

/// Where messages come from. `next` blocks; empty at the end of input.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::optional<InputLine> next() = 0;
  /// Why the input ended, when it was not a normal end of input.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

/// Where messages go. Each call writes one message and its line feed as a whole.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  /// False once the other end has gone away.
  virtual bool write(std::string_view message) = 0;
  /// Why a write failed, when the sink can say.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

/// Longest accepted input line; a longer one is answered with an error and skipped.
inline constexpr std::size_t MAX_LINE_BYTES = 4u * 1024 * 1024;

/// Reads lines from a file descriptor (standard input in the program).
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd, std::size_t max_line = MAX_LINE_BYTES) : fd_(fd), max_line_(max_line) {}
  std::optional<InputLine> next() override;
  std::optional<std::string> failure() const override { return failure_; }

 private:
  bool fill();  // false at end of input or on a read error

  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

/// How long a write waits for a client that has closed its input and stopped reading.
inline constexpr std::chrono::seconds HUNG_UP_WRITE_GRACE{5};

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

/// Lines from a string, for tests and the fuzz target.
class StringLineSource final : public LineSource {
 public:
  explicit StringLineSource(std::string text, std::size_t max_line = MAX_LINE_BYTES)
      : text_(std::move(text)), max_line_(max_line) {}
  std::optional<InputLine> next() override;

 private:
  std::string text_;
  std::size_t max_line_;
  std::size_t pos_ = 0;
};

}  // namespace brisel::mcp

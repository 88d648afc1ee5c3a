// Newline-delimited message transport: read a line, write a message whole and flushed.
#pragma once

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
};

/// Where messages go. Each call writes one message and its line feed as a whole.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  /// False once the other end has gone away.
  virtual bool write(std::string_view message) = 0;
};

/// Longest accepted input line; a longer one is answered with an error and skipped.
inline constexpr std::size_t kMaxLineBytes = 4u * 1024 * 1024;

/// Reads lines from a file descriptor (standard input in the program).
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}
  std::optional<InputLine> next() override;

 private:
  bool fill();  // false at end of input or on a read error

  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

/// Writes to a file descriptor with plain write(2) calls under one mutex: no buffering that
/// could hold a message back or interleave two of them.
class FdMessageSink final : public MessageSink {
 public:
  explicit FdMessageSink(int fd) : fd_(fd) {}
  bool write(std::string_view message) override;

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
};

/// Lines from a string, for tests and the fuzz target.
class StringLineSource final : public LineSource {
 public:
  explicit StringLineSource(std::string text, std::size_t max_line = kMaxLineBytes)
      : text_(std::move(text)), max_line_(max_line) {}
  std::optional<InputLine> next() override;

 private:
  std::string text_;
  std::size_t max_line_;
  std::size_t pos_ = 0;
};

}  // namespace brisel::mcp

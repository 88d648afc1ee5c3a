// Newline-delimited message transport: read a line, write a message whole and flushed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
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
  /// Ends the input early, from any thread: a `next` waiting now or called later gives the end
  /// of input, as when the program is asked to stop. Nothing to do for a source that never waits.
  virtual void interrupt() {}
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

/// Splits a byte stream into lines under the length cap; the system-specific sources below
/// supply the bytes.
class ChunkedLineSource : public LineSource {
 public:
  explicit ChunkedLineSource(std::size_t max_line) : max_line_(max_line) {}
  std::optional<InputLine> next() final;
  void interrupt() final;

 protected:
  /// Reads more bytes into `data`: how many, or 0 at the end of input, on a failure (which
  /// `failure()` then tells) or once woken.
  virtual std::size_t read_some(char* data, std::size_t size) = 0;
  /// Makes a `read_some` that waits now, and every later one, return 0.
  virtual void wake() = 0;

 private:
  bool fill();  // false at end of input or on a read error

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  std::atomic<bool> interrupted_{false};
};

/// How long a write waits for a client that has closed its input and stopped reading.
inline constexpr std::chrono::seconds HUNG_UP_WRITE_GRACE{5};

/// The program's standard input and output as its transport, each implemented for the
/// system: a write never waits for ever once the client has gone, and a failed write is told.
struct StandardStreams {
  std::unique_ptr<LineSource> input;
  std::unique_ptr<MessageSink> output;
};
StandardStreams open_standard_streams();

/// Called first thing in main: standard streams pass bytes unchanged (no carriage return
/// added to a line feed), and a client that goes away cannot end us mid-write by a signal.
void prepare_standard_streams();

/// Lines from a string, for tests and the fuzz target.
class StringLineSource final : public LineSource {
 public:
  explicit StringLineSource(std::string text, std::size_t max_line = MAX_LINE_BYTES)
      : text_(std::move(text)), max_line_(max_line) {}
  std::optional<InputLine> next() override;
  void interrupt() override { interrupted_ = true; }

 private:
  std::atomic<bool> interrupted_{false};
  std::string text_;
  std::size_t max_line_;
  std::size_t pos_ = 0;
};

}  // namespace brisel::mcp

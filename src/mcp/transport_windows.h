// The Windows transport: lines from a handle, messages to one. Windows has no poll() for
// pipes and an anonymous pipe cannot be made non-blocking, so each direction has a thread
// of its own doing the blocking call, and the caller waits for it with a bound.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/transport.h"

namespace brisel::mcp {

struct HandleReader;
struct HandleWriter;

/// Most bytes read ahead of the line splitter; past it the reading thread waits.
inline constexpr std::size_t MAX_READ_AHEAD_BYTES = 16u * 1024 * 1024;

/// Reads lines from a handle (standard input in the program). A thread reads ahead, so that
/// the end of the input is seen even while the program is busy writing.
class HandleLineSource final : public ChunkedLineSource {
 public:
  /// `handle` is a Windows HANDLE; it stays open (the program's standard input is never closed).
  explicit HandleLineSource(void* handle, std::size_t max_line = MAX_LINE_BYTES);
  ~HandleLineSource() override;
  HandleLineSource(const HandleLineSource&) = delete;
  HandleLineSource& operator=(const HandleLineSource&) = delete;

  std::optional<std::string> failure() const override;
  /// Whether the other end has closed the input (or reading it failed).
  bool input_ended() const;

 private:
  std::size_t read_some(char* data, std::size_t size) override;
  void wake() override;

  std::shared_ptr<HandleReader> reader_;
};

/// Writes each message and its line feed to a handle, one message at a time. A thread makes
/// the WriteFile calls; `write` waits for it as long as the client keeps its input open, but
/// once the client has closed its input (as `input` sees it) a write that makes no progress
/// for `grace` is given up and everything after it is dropped: nobody is left to read it, and
/// the program must still be able to end.
class HandleMessageSink final : public MessageSink {
 public:
  explicit HandleMessageSink(void* handle, const HandleLineSource* input = nullptr,
                             std::chrono::milliseconds grace = HUNG_UP_WRITE_GRACE);
  ~HandleMessageSink() override;
  HandleMessageSink(const HandleMessageSink&) = delete;
  HandleMessageSink& operator=(const HandleMessageSink&) = delete;

  /// False when the output failed; a message dropped for a client that has hung up is not a
  /// failure of the output.
  bool write(std::string_view message) override;
  std::optional<std::string> failure() const override;

 private:
  std::shared_ptr<HandleWriter> writer_;
  const HandleLineSource* input_;
  std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;  // one message at a time
  std::optional<std::string> failure_;
  bool broken_ = false;
  bool abandoned_ = false;
};

}  // namespace brisel::mcp

// A fake client library for tests of the core and the programs: an entry-point table whose
// answers a test scripts, with a log of every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/loader.h"

namespace brisel::testing {

/// One logged call into the fake library.
struct LibraryCall {
  std::string name;           ///< "viWrite", "viRead", ...
  std::int64_t argument = 0;  ///< application type or read capacity
  std::string text;           ///< command text for viWrite
  std::chrono::steady_clock::time_point at;
};

/// The scripted behaviour of the seven entry points, and the log of their calls.
/// By default: selecting, opening and closing succeed, a written command finishes at once
/// with the reply in `reply` (none when `reply_present` is false), reads behave like the
/// real library (a reply must fit with its terminating NUL, else DataBufferTooSmall), and
/// viErrCode returns `status`.
///
/// The entry points are plain functions, so they reach the fake through one global: the
/// fake whose table() was taken last answers. Scripts are set before the calls start; the
/// log may be read while another thread calls in.
class FakeLibrary {
 public:
  FakeLibrary();
  ~FakeLibrary();
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  /// The entry-point table; its calls reach this fake while it lives.
  ClientLibrary table();

  std::function<std::int32_t(std::int32_t)> select;
  std::function<std::int32_t()> open;
  std::function<std::int32_t()> close;
  std::function<std::int32_t(const char*)> write;
  std::function<std::int32_t(char*, std::int32_t)> read;
  std::function<std::int32_t()> poll;

  /// What viErrCode returns; scripts set it where the library would.
  std::int32_t status = 0;
  /// The reply that the default read hands out once.
  std::string reply;
  bool reply_present = false;

  /// Sets `status` and returns `result`: the shape of a failing library call.
  std::int32_t fail(std::int32_t code, std::int32_t result = 0) {
    status = code;
    return result;
  }
  /// Copies `text` and its terminating NUL into the buffer as the real library does, or fails
  /// with DataBufferTooSmall when they do not fit. Returns the number of bytes of text.
  std::int32_t copy_reply(std::string_view text, char* buffer, std::int32_t capacity);
  /// Reads `reply` the way the real library does, once; NoReturnData when there is none.
  std::int32_t read_like_library(char* buffer, std::int32_t capacity);

  /// The log, in order of the calls.
  std::vector<LibraryCall> calls() const;
  void clear_calls();
  std::size_t count(std::string_view name) const;
  /// The names of the calls in order, e.g. {"viSelectAppType", "viOpenRM"}.
  std::vector<std::string> names() const;
  /// The logged calls of one entry point.
  std::vector<LibraryCall> calls_to(std::string_view name) const;

  /// Called by the entry points.
  void log(const char* name, std::int64_t argument = 0, std::string text = {});

 private:
  mutable std::mutex log_mutex_;
  std::vector<LibraryCall> calls_;
};

}  // namespace brisel::testing

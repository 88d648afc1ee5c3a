// A scripted client library for session tests: an entry-point table whose answers a test sets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/loader.h"

namespace brisel::testing {

/// One recorded call into the scripted library.
struct LibraryCall {
  std::string name;             ///< "viWrite", "viRead", ...
  std::int64_t argument = 0;    ///< application type or read capacity
  std::string text;             ///< command text for viWrite
};

/// The scripted behaviour of the seven entry points, and the log of their calls.
/// By default: selecting and opening succeed, a written command finishes at once with the
/// reply in `reply` (none when empty and `reply_present` is false), reads behave like the
/// real library (a reply must fit with its terminating NUL, else DataBufferTooSmall).
class ScriptedLibrary {
 public:
  ScriptedLibrary();
  ~ScriptedLibrary();
  ScriptedLibrary(const ScriptedLibrary&) = delete;
  ScriptedLibrary& operator=(const ScriptedLibrary&) = delete;

  /// The entry-point table, pointing into this object while it lives.
  ClientLibrary table() const;

  std::function<std::int32_t(std::int32_t)> select;
  std::function<std::int32_t()> open;
  std::function<std::int32_t()> close;
  std::function<std::int32_t(const char*)> write;
  std::function<std::int32_t(char*, std::int32_t)> read;
  std::function<std::int32_t()> poll;

  /// What viErrCode returns; scripts set it where the library would.
  std::int32_t status = 0;
  /// The reply that the default read hands out.
  std::string reply;
  bool reply_present = false;

  std::vector<LibraryCall> calls;
  std::size_t count(const std::string& name) const;
  /// The names of the calls in order, e.g. {"viSelectAppType", "viOpenRM"}.
  std::vector<std::string> names() const;
  /// The recorded calls of one entry point.
  std::vector<LibraryCall> calls_to(const std::string& name) const;

  /// Sets `status` and returns `result`: the shape of a failing library call.
  std::int32_t fail(std::int32_t code, std::int32_t result = 0) {
    status = code;
    return result;
  }

  /// Reads the way the real library does.
  std::int32_t read_like_library(char* buffer, std::int32_t capacity);
};

}  // namespace brisel::testing

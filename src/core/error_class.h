// What kind of failure a core error is and whether repeating the call is sensible: the one
// table that every front end (the MCP server, the Python package) reads.
#pragma once

#include <string_view>

#include "core/error.h"

namespace brisel {

struct ErrorClass {
  std::string_view kind;  ///< "busy", "timeout", "unknown_column", ...
  bool retryable = false;
};

/// The class of `error`. `unsafe_to_repeat` only matters for a timeout: true marks a command
/// that may already have run, which makes it not retryable.
ErrorClass classify(const CoreError& error, bool unsafe_to_repeat);

}  // namespace brisel

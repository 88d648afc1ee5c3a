// brisel's command line: program identity, global options and the choice of subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "cli/subcommands.h"
#include "common/version.h"
#include "core/app_types.h"
#include "core/loader.h"
#include "core/records.h"

namespace brisel::cli {

inline constexpr std::string_view PROGRAM_NAME = "brisel";
inline constexpr std::string_view PROGRAM_VERSION = common::VERSION;
inline constexpr std::string_view PROGRAM_DESCRIPTION = "Drive a running Corva application over Brisel";

/// The per-command timeout of `wait-capture --timeout 0`, whose wait is zero.
inline constexpr std::uint64_t MIN_WAIT_COMMAND_TIMEOUT_SECONDS = 1;

/// The option that moves the scan limit, as remarks and refusals name it.
inline constexpr std::string_view MAX_SCAN_ROWS_OPTION = "--max-scan-rows";

/// A command line the parser accepted, ready to run.
struct Cli {
  std::optional<std::string> library;
  AppType app_type = DEFAULT_APP_TYPE;
  /// Per-command timeout in whole seconds; wait-capture also waits this long.
  std::uint64_t timeout_seconds = 30;
  /// The most rows one query reads in a transfer of the whole report.
  std::uint64_t max_scan_rows = MAX_SCAN_ROWS;
  const Subcommand* subcommand = nullptr;
  Arguments arguments;
};

/// Exit statuses of a run.
enum ExitStatus : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,
  EXIT_USAGE = 2,
  // Ended by a stop request, as shells report a program that SIGINT or SIGTERM ended: 128 + the
  // signal's number.
  EXIT_INTERRUPTED = 130,
  EXIT_TERMINATED = 143
};

/// Parses `argv`. Either the command line to run, or the exit status after the parser has
/// answered by itself (help or version on `out`, a refusal on `err`).
std::variant<Cli, int> parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace brisel::cli

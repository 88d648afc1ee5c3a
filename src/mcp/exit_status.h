// brisel-mcp's exit statuses.
#pragma once

namespace brisel::mcp {

/// How brisel-mcp ends. Asked to stop (SIGTERM, SIGINT, Ctrl-Break), it ends normally.
enum ExitStatus : int {
  EXIT_OK = 0,
  /// The server could not start or its transport failed.
  EXIT_FAILED = 1,
  /// The command line or the set-up it names was refused.
  EXIT_USAGE = 2
};

}  // namespace brisel::mcp

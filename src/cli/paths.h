// Paths on brisel's command line as the person at the shell means them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "core/local_path.h"

namespace brisel::cli {

using brisel::absolute_against;

/// Makes the file path of `open`, `export-image` and `export-report` absolute against brisel's
/// working directory (the application's is somewhere else), and checks that a file `--wait`
/// is to watch can be seen from here. A refusal, worded for "error: ...", when it cannot.
std::optional<std::string> settle_paths(Cli& cli);

}  // namespace brisel::cli

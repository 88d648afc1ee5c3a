// Paths on brisel's command line as the person at the shell means them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_line.h"

namespace brisel::cli {

/// `path` taken against `directory` when it is relative, leaving out "." steps. An empty or
/// absolute path stays as it is; ".." steps stay too, since a symbolic link may sit before them.
std::string absolute_against(const std::string& path, const std::filesystem::path& directory);

/// Makes the file path of `open`, `export-image` and `export-report` absolute against brisel's
/// working directory (the application's is somewhere else), and checks that a file `--wait`
/// is to watch can be seen from here. A refusal, worded for "error: ...", when it cannot.
std::optional<std::string> settle_paths(Cli& cli);

}  // namespace brisel::cli

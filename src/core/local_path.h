// Paths that a person gives on this machine, made absolute before they go to the application,
// whose working directory is not the caller's.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brisel {

/// `path` taken against `directory` when it is relative, leaving out "." steps. An empty or
/// absolute path stays as it is; ".." steps stay too, since a symbolic link may sit before them.
std::string absolute_against(const std::string& path, const std::filesystem::path& directory);

/// `path` taken against this process's working directory; a refusal, worded to follow
/// "error: " ("cannot take x.csv from the current directory: ..."), when that directory is gone
/// or its name is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> from_working_directory(const std::string& path);

}  // namespace brisel

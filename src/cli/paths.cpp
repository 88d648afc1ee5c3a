// Paths on brisel's command line as the person at the shell means them.
#include "cli/paths.h"

#include <system_error>

#include "core/platform.h"
#include "core/text.h"

namespace brisel::cli {

std::string absolute_against(const std::string& path, const std::filesystem::path& directory) {
  const std::filesystem::path given = platform::path_from_text(path);
  if (path.empty() || given.is_absolute()) return path;
  std::filesystem::path result = directory;
  for (const auto& step : given) {
    if (step != "." && !step.empty()) result /= step;
  }
  // A trailing separator names a directory; the core's checks must still see it.
  std::string text = platform::path_text(result);
  if (path.ends_with('/') && !text.ends_with('/')) text += "/";
  return text;
}

std::optional<std::string> settle_paths(Cli& cli) {
  if (!cli.subcommand->local_path) return std::nullopt;
  std::string& path = cli.arguments.path;
  if (!path.empty() && !platform::path_from_text(path).is_absolute()) {
    std::error_code error;
    const auto directory = std::filesystem::current_path(error);
    if (error) {
      return "cannot take " + path + " from the current directory: " + platform::error_text(error) +
             " (it may have been removed); give an absolute path";
    }
    if (text::validate_utf8(platform::path_text(directory))) {
      return "cannot take " + path + " from the current directory: its name is not valid UTF-8; give an absolute path";
    }
    path = absolute_against(path, directory);
  }
  if (cli.arguments.wait && !path.empty()) {
    // The application writes the file, but brisel must watch it; a directory that is not
    // there from here means the two do not share it, and the wait could only run out.
    const auto directory = platform::path_from_text(path).parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
      return "--wait cannot watch " + path + ": the directory " + platform::path_text(directory) +
             " does not exist here";
    }
  }
  return std::nullopt;
}

}  // namespace brisel::cli

// Paths on brisel's command line as the person at the shell means them.
#include "cli/paths.h"

#include <system_error>

#include "core/platform.h"

namespace brisel::cli {

std::optional<std::string> settle_paths(Cli& cli) {
  if (!cli.subcommand->local_path) return std::nullopt;
  std::string& path = cli.arguments.path;
  auto absolute = from_working_directory(path);
  if (!absolute) return absolute.error();
  path = std::move(*absolute);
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

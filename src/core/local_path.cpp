// Paths that a person gives on this machine, made absolute before they go to the application.
#include "core/local_path.h"

#include <system_error>

#include "core/platform.h"
#include "core/text.h"

namespace brisel {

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

std::expected<std::string, std::string> from_working_directory(const std::string& path) {
  if (path.empty() || platform::path_from_text(path).is_absolute()) return path;
  std::error_code error;
  const auto directory = std::filesystem::current_path(error);
  if (error) {
    return std::unexpected("cannot take " + path + " from the current directory: " + platform::error_text(error) +
                           " (it may have been removed); give an absolute path");
  }
  if (text::validate_utf8(platform::path_text(directory))) {
    return std::unexpected("cannot take " + path +
                           " from the current directory: its name is not valid UTF-8; give an absolute path");
  }
  return absolute_against(path, directory);
}

}  // namespace brisel

// Export files scripted as a sequence of contents.
#include "support/scripted_files.h"

#include <algorithm>

namespace brisel::testing {

std::error_code ScriptedFiles::create(const std::filesystem::path& path) {
  if (std::ranges::find(created, path) != created.end()) return std::make_error_code(std::errc::file_exists);
  created.push_back(path);
  return {};
}

std::size_t ScriptedFiles::current_step() const {
  return std::min(std::max<std::size_t>(measured.size(), 1), contents_.size()) - 1;
}

const std::optional<std::string>& ScriptedFiles::current() const { return contents_.at(current_step()); }

std::optional<std::uint64_t> ScriptedFiles::size_of(const std::filesystem::path& path) {
  measured.push_back(path);
  if (!current()) return std::nullopt;
  return current()->size();
}

std::optional<platform::FileStamp> ScriptedFiles::stamp_of(const std::filesystem::path& path) {
  measured.push_back(path);
  if (!current()) return std::nullopt;
  std::size_t written = current_step();
  while (written > 0 && contents_[written - 1] == contents_[written]) --written;
  return platform::FileStamp{.volume = 1, .file = 1, .modified = written, .size = current()->size()};
}

std::optional<std::string> ScriptedFiles::read_text(const std::filesystem::path& path) {
  read.push_back(path);
  return current();
}

}  // namespace brisel::testing

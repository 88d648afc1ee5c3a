// The temporary export files that carry report rows out of the application, from the name to
// the removal. The file system sits behind a seam so that tests can script it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/platform.h"

namespace brisel {

/// Everything the operations do to a temporary export file: choose its directory, create it,
/// watch its length, read it and remove it.
class ExportFiles {
 public:
  virtual ~ExportFiles() = default;
  /// The directory temporary export files go in, as an absolute path.
  virtual std::filesystem::path directory() = 0;
  /// Creates `path` exclusively, readable and writable by this user only. The error says why
  /// it failed: `std::errc::file_exists` when the name is taken.
  virtual std::error_code create(const std::filesystem::path& path) = 0;
  /// The file's length in bytes when it exists and is a regular file; else nothing. The wait
  /// for an export asks it every poll and reads the text only once it stops changing.
  virtual std::optional<std::uint64_t> size_of(const std::filesystem::path& path) = 0;
  /// Which file the path names now and how it stood, when it is a regular file; else nothing.
  /// The wait for a report the user asked for asks it every poll, to tell the new file from
  /// one that was there before.
  virtual std::optional<platform::FileStamp> stamp_of(const std::filesystem::path& path) = 0;
  /// The whole file when it exists, can be read and is valid UTF-8; else nothing.
  virtual std::optional<std::string> read_text(const std::filesystem::path& path) = 0;
  /// Removes the file; a failure to remove is ignored.
  virtual void remove(const std::filesystem::path& path) = 0;
};
/// The export files both programs use: the user's temporary directory on the real file system.
std::unique_ptr<ExportFiles> make_system_export_files();

/// The next number of the per-process sequence that names temporary export files.
std::uint64_t next_export_file_number();
/// "brisel-page-<pid>-<number>.csv".
std::string export_file_name(std::uint32_t process_id, std::uint64_t number);

}  // namespace brisel

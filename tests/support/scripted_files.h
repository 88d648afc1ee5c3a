// Export files that never reach the disk, for tests of the report transfer and its waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/export_files.h"
#include "core/platform.h"

namespace brisel::testing {

/// Export files that never reach the disk. Every file goes through one scripted sequence of
/// contents, one step each time its length or stamp is asked (once a poll); the last one
/// stays. Reading gives the contents last measured. A stamp names file 1 of volume 1, written
/// (`modified`) at the step where its current contents began. Records what was created,
/// measured, read and removed.
class ScriptedFiles final : public ExportFiles {
 public:
  explicit ScriptedFiles(std::vector<std::optional<std::string>> contents) : contents_(std::move(contents)) {}
  std::filesystem::path directory() override { return "/scripted"; }
  std::error_code create(const std::filesystem::path& path) override;
  std::optional<std::uint64_t> size_of(const std::filesystem::path& path) override;
  std::optional<platform::FileStamp> stamp_of(const std::filesystem::path& path) override;
  std::optional<std::string> read_text(const std::filesystem::path& path) override;
  void remove(const std::filesystem::path& path) override { removed.push_back(path); }

  std::vector<std::filesystem::path> created;   ///< in order
  std::vector<std::filesystem::path> measured;  ///< every length asked, in order
  std::vector<std::filesystem::path> read;      ///< in order
  std::vector<std::filesystem::path> removed;   ///< in order

 private:
  std::size_t current_step() const;
  const std::optional<std::string>& current() const;
  std::vector<std::optional<std::string>> contents_;
};

}  // namespace brisel::testing

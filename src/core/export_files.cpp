// Temporary export files on the real file system: created private, read whole and only as valid UTF-8.
#include <atomic>

#include "core/export_files.h"
#include "core/platform.h"
#include "core/text.h"

namespace brisel {
namespace {

std::atomic<std::uint64_t> export_file_sequence{0};

// A file that outgrows the room given to it is read again from the start with more room, not
// grown in place: growing would hold the old and the new buffer at once, and export files are
// large. Room that is never written is never touched, so it costs no memory.
constexpr int MAX_READ_ATTEMPTS = 8;

class SystemExportFiles final : public ExportFiles {
 public:
  std::filesystem::path directory() override { return platform::temp_directory(); }

  std::error_code create(const std::filesystem::path& path) override { return platform::create_private_file(path); }

  void remove(const std::filesystem::path& path) override {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  std::optional<std::uint64_t> size_of(const std::filesystem::path& path) override {
    return platform::regular_file_size(path);
  }

  std::optional<platform::FileStamp> stamp_of(const std::filesystem::path& path) override {
    return platform::regular_file_stamp(path);
  }

  std::optional<std::string> read_text(const std::filesystem::path& path) override {
    const auto file = platform::SharedReadFile::open(path);
    if (!file) return std::nullopt;
    for (int attempt = 0; attempt < MAX_READ_ATTEMPTS; ++attempt) {
      const auto length = file->size();
      if (!length) return std::nullopt;
      const auto size = static_cast<std::size_t>(*length);
      const std::size_t room = size + size / 2 + 65536;
      std::string data;
      bool failed = false;
      data.resize_and_overwrite(room, [&](char* buffer, std::size_t capacity) {
        const auto n = file->read_at(0, buffer, capacity);
        failed = !n;
        return n.value_or(0);
      });
      if (failed) return std::nullopt;
      if (data.size() < room) {
        if (text::validate_utf8(data)) return std::nullopt;
        return data;
      }
    }
    return std::nullopt;  // still outgrowing every read: not complete anyway
  }
};

}  // namespace

std::unique_ptr<ExportFiles> make_system_export_files() { return std::make_unique<SystemExportFiles>(); }

std::uint64_t next_export_file_number() { return export_file_sequence.fetch_add(1, std::memory_order_relaxed); }

std::string export_file_name(std::uint32_t process_id, std::uint64_t number) {
  return "brisel-page-" + std::to_string(process_id) + "-" + std::to_string(number) + ".csv";
}

}  // namespace brisel

// Temporary export files on the real file system: created private, read whole and only as valid UTF-8.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/export_files.h"
#include "core/platform.h"
#include "core/text.h"

namespace brisel {
namespace {

std::atomic<std::uint64_t> export_file_sequence{0};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes from the start of the file; the count read, or -1 on an error.
ssize_t read_from_start(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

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
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }

  std::optional<std::string> read_text(const std::filesystem::path& path) override {
    // Without O_NONBLOCK, opening a FIFO that someone put at the path waits for a writer
    // forever; reads of a regular file do not change with it.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    for (int attempt = 0; attempt < MAX_READ_ATTEMPTS; ++attempt) {
      struct stat info {};
      if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
      const auto size = static_cast<std::size_t>(info.st_size);
      const std::size_t room = size + size / 2 + 65536;
      std::string data;
      bool failed = false;
      data.resize_and_overwrite(room, [&](char* buffer, std::size_t length) {
        const ssize_t n = read_from_start(file.get(), buffer, length);
        failed = n < 0;
        return failed ? 0 : static_cast<std::size_t>(n);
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

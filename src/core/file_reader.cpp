// The file-system reader for export files: the whole file, accepted only as valid UTF-8.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/adapter.h"
#include "core/text.h"

namespace brisel {
namespace {

// Export files are almost all ASCII: skip it eight bytes at a time and leave the rest to the
// full validator, starting at the first byte that is not ASCII (always a character boundary).
bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if (word & high_bits) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i == bytes.size() || !text::validate_utf8(bytes.substr(i));
}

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

class FileSystemReader final : public ReportFileReader {
 public:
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
        if (!is_utf8(data)) return std::nullopt;
        return data;
      }
    }
    return std::nullopt;  // still outgrowing every read: not complete anyway
  }
};

}  // namespace

std::unique_ptr<ReportFileReader> make_file_system_reader() { return std::make_unique<FileSystemReader>(); }

}  // namespace brisel

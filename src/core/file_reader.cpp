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

// Reads up to `size` bytes at `out`; the count read, or -1 on an error.
ssize_t read_fully(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

class FileSystemReader final : public ReportFileReader {
 public:
  std::optional<std::string> read_text(const std::filesystem::path& path) override {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    // The application may still be writing: read to the end, whatever the size said.
    std::string data;
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    std::size_t length = 0;
    bool failed = false;
    while (!failed) {
      data.resize_and_overwrite(capacity, [&](char* buffer, std::size_t size) {
        const ssize_t n = read_fully(file.get(), buffer + length, size - length);
        if (n < 0) {
          failed = true;
          return length;
        }
        length += static_cast<std::size_t>(n);
        return length;
      });
      if (length < capacity) break;
      capacity *= 2;
    }
    if (failed || !is_utf8(data)) return std::nullopt;
    return data;
  }
};

}  // namespace

std::unique_ptr<ReportFileReader> make_file_system_reader() { return std::make_unique<FileSystemReader>(); }

}  // namespace brisel

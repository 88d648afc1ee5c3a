// InputFile on POSIX systems: the path's bytes go to open() unchanged.
#include "client/command_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brisel::client {

InputFile::InputFile(const char* path) {
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  handle_ = fd;
}

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(int(handle_));
}

bool InputFile::is_open() const { return handle_ >= 0; }

qint64 InputFile::size() const {
  struct stat info {};
  if (::fstat(int(handle_), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return qint64(info.st_size);
}

qint64 InputFile::read(char* into, qint64 n) {
  while (true) {
    const ssize_t got = ::read(int(handle_), into, size_t(n));
    if (got >= 0) return qint64(got);
    if (errno != EINTR) return -1;
  }
}

}  // namespace brisel::client

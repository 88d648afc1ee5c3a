// Operating-system services of the core on POSIX: dynamic loading, environment, files, clock.
#include "core/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/stream_bytes.h"

namespace brisel::platform {

const char* default_library_name() { return "libBrisel64.so"; }

// dlopen looks for a bare name in RUNPATH, LD_LIBRARY_PATH and the system's folders, never in
// the current directory unless LD_LIBRARY_PATH says so: one search serves both kinds.
std::expected<LoadedLibrary, std::string> load_library(const std::string& path, LibrarySearch) {
  // dlopen reads an empty name as the running program itself; a library path never means that.
  if (path.empty()) return std::unexpected(std::string("empty file name"));
  dlerror();  // drop any stale message so the one read below is ours
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    if (reason == nullptr) return std::unexpected("dlopen failed, but the system did not report the error");
    return std::unexpected(std::string(reason));
  }
  return LoadedLibrary{handle};
}

void* find_symbol(LoadedLibrary library, const char* name) {
  if (library.handle == nullptr) return nullptr;
  void* address = dlsym(library.handle, name);
  if (address == nullptr) return nullptr;
  // dlsym also searches the libraries this one depends on; a definition found there is not
  // this library's export, so the object that holds the address must be this one.
  link_map* own = nullptr;
  link_map* holder = nullptr;
  Dl_info info{};
  if (dlinfo(library.handle, RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || holder != own) {
    return nullptr;
  }
  return address;
}

void unload_library(LoadedLibrary library) {
  if (library.handle != nullptr) dlclose(library.handle);
}

std::string path_text(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_text(const std::string& text) { return text; }

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

std::filesystem::path temp_directory() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::temp_directory_path(error);
  if (error || path.empty()) return "/tmp";
  if (path.is_relative()) {
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return "/tmp";
    path = absolute.lexically_normal();
  }
  return path;
}

std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool others_may_access(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::perms perms = fs::status(path, error).permissions();
  return !error && (perms & (fs::perms::group_read | fs::perms::group_write | fs::perms::others_read |
                             fs::perms::others_write)) != fs::perms::none;
}

std::string application_search_scope() {
  // Where Qt itself looks (QDir::tempPath): TMPDIR as it is, even when it is relative or names
  // nothing; /tmp only when it is unset or empty. A relative one is taken from the working
  // directory, like every relative path the library opens.
  std::filesystem::path directory = "/tmp";
  if (const auto tmpdir = environment("TMPDIR"); tmpdir && !tmpdir->empty()) directory = *tmpdir;
  if (directory.is_relative()) {
    std::error_code error;
    const auto working = std::filesystem::current_path(error);
    if (!error) directory = working / directory;
  }
  std::string text = path_text(directory.lexically_normal());
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return "in " + text + ", the temporary directory (TMPDIR) where the application keeps its socket";
}

std::error_code create_private_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  return {};
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.volume = static_cast<std::uint64_t>(info.st_dev);
  stamp.file = static_cast<std::uint64_t>(info.st_ino);
  stamp.modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                   static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  return stamp;
}

std::optional<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that someone put at the path waits for a writer
  // forever; reads of a regular file do not change with it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  SharedReadFile file(fd);
  if (!file.size()) return std::nullopt;
  return file;
}

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

SharedReadFile::~SharedReadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<std::uint64_t> SharedReadFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::size_t> SharedReadFile::read_at(std::uint64_t offset, char* out, std::size_t length) const {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(static_cast<int>(handle_), out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void hold_closed_standard_streams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the lower ones are open by now.
    // Read-only, so writes fail with EBADF, as on the closed stream.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

std::string error_text(const std::error_code& error) { return error.message(); }

std::expected<void, std::error_code> write_text(std::FILE* stream, std::string_view text) {
  return write_bytes(stream, text);
}

}  // namespace brisel::platform

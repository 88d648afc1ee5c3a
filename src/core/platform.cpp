// Operating-system services of the core on POSIX: dynamic loading, environment, files, clock.
#include "core/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace brisel::platform {

const char* default_library_name() {
#ifdef _WIN32
  return "Brisel64.dll";
#else
  return "libBrisel64.so";
#endif
}

std::expected<LoadedLibrary, std::string> load_library(const std::string& path) {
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

std::error_code create_private_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  return {};
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                    std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(duration);
  Clock::rep sum = 0;
  if (__builtin_add_overflow(start.time_since_epoch().count(), step.count(), &sum)) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(sum));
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

}  // namespace brisel::platform

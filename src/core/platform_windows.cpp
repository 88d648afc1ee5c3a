// Operating-system services of the core on Windows: dynamic loading, environment, files, clock.
// Text is UTF-8 inside; every call to the system goes through its wide (UTF-16) form.
#include <windows.h>
// After windows.h, whose macros it uses.
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform.h"

namespace brisel::platform {
namespace {

/// UTF-8 to UTF-16; empty when the text is not valid UTF-8 (no such name can exist).
std::optional<std::wstring> to_wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
  return wide;
}

/// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::error_code last_error(DWORD code) {
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
  return std::error_code(static_cast<int>(code), std::system_category());
}

}  // namespace

const char* default_library_name() { return "Brisel64.dll"; }

std::expected<LoadedLibrary, std::string> load_library(const std::string& path) {
  const auto wide = to_wide(path);
  if (!wide) return std::unexpected(std::string("LoadLibraryExW failed"));
  // The loader wants backslashes in a relative path; a bare name keeps the loader's search
  // order, which starts with the program's own folder.
  std::wstring name = *wide;
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  // A missing or broken file is an error value, not a dialog box waiting for a click.
  DWORD previous_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  ::SetLastError(ERROR_SUCCESS);
  HMODULE module = ::LoadLibraryExW(name.c_str(), nullptr, 0);
  const DWORD error = ::GetLastError();
  ::SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) {
    if (error == ERROR_SUCCESS)
      return std::unexpected(std::string("LoadLibraryExW failed, but system did not report the error"));
    return std::unexpected(std::string("LoadLibraryExW failed"));
  }
  return LoadedLibrary{reinterpret_cast<void*>(module)};
}

void* find_symbol(LoadedLibrary library, const char* name) {
  if (library.handle == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

void unload_library(LoadedLibrary library) {
  if (library.handle != nullptr) ::FreeLibrary(static_cast<HMODULE>(library.handle));
}

std::string path_text(const std::filesystem::path& path) { return to_utf8(path.native()); }

std::filesystem::path path_from_text(const std::string& text) {
  // Text that is not UTF-8 keeps its bytes, one character each: the name then cannot exist.
  if (auto wide = to_wide(text)) return *wide;
  return std::wstring(text.begin(), text.end());
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return std::nullopt;
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  // Attributes only, and every sharing mode: the application may be writing the file.
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
                     !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  FileStamp stamp;
  stamp.volume = info.dwVolumeSerialNumber;
  stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.modified =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return stamp;
}

std::optional<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path) {
  // Every sharing mode: the application may still be writing the file, and its owner may
  // delete it while we read.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  SharedReadFile file(reinterpret_cast<std::intptr_t>(handle));
  if (::GetFileType(handle) != FILE_TYPE_DISK || !file.size()) return std::nullopt;
  return file;
}

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

SharedReadFile::~SharedReadFile() {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

std::optional<std::uint64_t> SharedReadFile::size() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info)) return std::nullopt;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::optional<std::size_t> SharedReadFile::read_at(std::uint64_t offset, char* out, std::size_t length) const {
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, chunk, &n, &where)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

std::optional<std::string> environment(const char* name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is both "unset" and "set to nothing"; only the error tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    value.resize(length);  // the size needed, with its terminator
  }
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::filesystem::path temp_directory() {
  // GetTempPathW: TMP, TEMP, the user's profile, then the Windows folder; always absolute.
  std::wstring buffer(MAX_PATH + 1, L'\0');
  DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length > buffer.size()) {
    buffer.resize(length);
    length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  if (length == 0 || length > buffer.size()) return std::filesystem::path(L"C:\\Windows\\Temp");
  buffer.resize(length);
  std::filesystem::path path(buffer);
  std::error_code error;
  if (path.is_relative()) {
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (!error) path = absolute;
  }
  // No trailing separator: names are joined onto it.
  if (!path.has_filename()) path = path.parent_path();
  return path.lexically_normal();
}

// The pipe's name is the machine's, but the presence segment's is the session's: the
// application is seen only from its own session, whatever the temporary directory.
std::string application_search_scope() {
  return "in this Windows session only: an application that runs in another session (another user's desktop, a "
         "remote login, a service) is not seen from here";
}

std::error_code create_private_file(const std::filesystem::path& path) {
  // The user's temporary folder is private on Windows; CREATE_NEW makes the name ours alone.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error(::GetLastError());
  ::CloseHandle(file);
  return {};
}

void hold_closed_standard_streams() {
  // Nothing to do: the C runtime keeps the descriptors of missing standard handles taken, so a
  // file opened later never gets number 0, 1 or 2.
}

}  // namespace brisel::platform

// Operating-system services of the core on Windows: dynamic loading, environment, files, clock.
// Text is UTF-8 inside; every call to the system goes through its wide (UTF-16) form.
#include <io.h>
#include <windows.h>
// After windows.h, whose macros it uses.
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/text_windows.h"
#include "core/platform.h"
#include "core/stream_bytes.h"

namespace brisel::platform {
namespace {

using common::to_utf8;
using common::to_wide;

std::error_code last_error(DWORD code) {
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
  return std::error_code(static_cast<int>(code), std::system_category());
}

std::wstring folder_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring program_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return folder_of(buffer.substr(0, length));
    buffer.resize(buffer.size() * 2);
  }
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

/// The names of the DLLs that the image at `path` imports, read from its import table without
/// running any of its code; empty when it is no 64-bit image.
std::vector<std::string> imported_names(const std::wstring& path) {
  const HMODULE mapped =
      ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  if (mapped == nullptr) return {};
  // The low bits of such a handle only mark how it was mapped.
  const auto* base =
      reinterpret_cast<const unsigned char*>(reinterpret_cast<std::uintptr_t>(mapped) & ~std::uintptr_t{3});
  std::vector<std::string> names;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (dos->e_magic == IMAGE_DOS_SIGNATURE && nt->Signature == IMAGE_NT_SIGNATURE &&
      nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
      nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IMPORT) {
    const DWORD image_size = nt->OptionalHeader.SizeOfImage;
    const IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (DWORD at = imports.VirtualAddress; at != 0 && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= image_size;
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + at);
      if (entry->Name == 0 || entry->Name >= image_size) break;
      const char* name = reinterpret_cast<const char*>(base + entry->Name);
      names.emplace_back(name, ::strnlen(name, image_size - entry->Name));
    }
  }
  ::FreeLibrary(mapped);
  return names;
}

/// Whether the loader would find the DLL `name` for a library in `own_folder` (empty when that
/// folder is not searched): loaded already, beside it, beside the program or in the system folder.
bool dependency_found(const std::string& name, const std::wstring& own_folder) {
  // API set names are no files; the loader resolves them itself.
  if (name.size() > 7 && (::_strnicmp(name.c_str(), "api-ms-", 7) == 0 || ::_strnicmp(name.c_str(), "ext-ms-", 7) == 0))
    return true;
  const auto wide = to_wide(name);
  if (!wide) return false;
  if (::GetModuleHandleW(wide->c_str()) != nullptr) return true;
  if (!own_folder.empty() && is_file(own_folder + L"\\" + *wide)) return true;
  const HMODULE data =
      ::LoadLibraryExW(wide->c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (data == nullptr) return false;
  ::FreeLibrary(data);
  return true;
}

/// "LoadLibraryExW failed" and why, as far as the system tells: the DLL that `file` needs and
/// the loader did not find, when `file` itself is there.
std::string load_failure(DWORD error, const std::wstring& file, const std::wstring& own_folder) {
  std::string text = "LoadLibraryExW failed";
  if (error == ERROR_MOD_NOT_FOUND && is_file(file)) {
    text += ": a DLL it needs was not found";
    std::string missing;
    for (const std::string& name : imported_names(file)) {
      if (!dependency_found(name, own_folder)) missing += (missing.empty() ? "" : ", ") + name;
    }
    if (!missing.empty()) text += ": " + missing;
    return text;
  }
  std::string reason = error_text(std::error_code(static_cast<int>(error), std::system_category()));
  // Some of the system's texts have a place for the file's name.
  if (const auto at = reason.find("%1"); at != std::string::npos) {
    const std::wstring name = file.substr(file.find_last_of(L"\\/") + 1);
    reason.replace(at, 2, to_utf8(name));
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

const char* default_library_name() { return "Brisel64.dll"; }

std::expected<LoadedLibrary, std::string> load_library(const std::string& path, LibrarySearch search) {
  const auto wide = to_wide(path);
  if (!wide) return std::unexpected(std::string("LoadLibraryExW failed"));
  // The loader wants backslashes in a relative path.
  std::wstring name = *wide;
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  DWORD flags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  std::wstring file = program_folder() + L"\\" + name;
  std::wstring own_folder;
  if (search == LibrarySearch::ItsOwnFolder) {
    // Searching the DLL's own folder takes a full path; a relative one is the current
    // directory's, as a path to any other file is.
    std::wstring full(MAX_PATH, L'\0');
    DWORD length = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
      full.resize(length);
      length = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length != 0 && length < full.size()) name = full.substr(0, length);
    flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    file = name;
    own_folder = folder_of(name);
  }
  // A missing or broken file is an error value, not a dialog box waiting for a click.
  DWORD previous_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  ::SetLastError(ERROR_SUCCESS);
  HMODULE module = ::LoadLibraryExW(name.c_str(), nullptr, flags);
  const DWORD error = ::GetLastError();
  ::SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) {
    if (error == ERROR_SUCCESS)
      return std::unexpected(std::string("LoadLibraryExW failed, but system did not report the error"));
    return std::unexpected(load_failure(error, file, own_folder));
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
std::optional<std::uint64_t> physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

bool others_may_access(const std::filesystem::path&) { return false; }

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

std::string error_text(const std::error_code& error) {
  if (error.category() != std::system_category()) return error.message();
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "the system's error " + std::to_string(error.value());
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  // The system ends its texts with a full stop and a CRLF; messages here end with neither.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.ends_with(L'.')) text.pop_back();
  return to_utf8(text);
}

std::expected<void, std::error_code> write_text(std::FILE* stream, std::string_view text) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
    // Whatever went through the C stream before goes first.
    if (std::fflush(stream) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    const std::wstring wide = common::to_wide_lenient(text);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      // A pair of surrogates stays together.
      if (done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) --chunk;
      DWORD written = 0;
      if (!::WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0)
        return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
      done += written;
    }
    return {};
  }
  return write_bytes(stream, text);
}

}  // namespace brisel::platform

// The few operating-system services the core needs, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brisel::platform {

/// The default bare file name of the client library ("libBrisel64.so" on Linux).
const char* default_library_name();

/// A loaded shared library; owns nothing (bound libraries stay loaded).
struct LoadedLibrary {
  void* handle = nullptr;
};
/// Where the loader may look for a library and the libraries it needs.
enum class LibrarySearch {
  /// The default bare name. On Windows only the program's folder and the system folder are
  /// searched: the loader's usual order also tries the current directory and PATH, where
  /// anyone may put a DLL of that name.
  ProgramAndSystem,
  /// A path the user gave. On Windows its own folder is searched for the DLLs it needs, so a
  /// library in a folder of its own finds its Qt beside it.
  ItsOwnFolder,
};
/// Loads `path`; on failure the loader's own description of why.
[[nodiscard]] std::expected<LoadedLibrary, std::string> load_library(const std::string& path, LibrarySearch search);
/// The address of `name` when `library` itself defines it; a definition that only one of the
/// libraries it depends on provides does not count.
void* find_symbol(LoadedLibrary library, const char* name);
void unload_library(LoadedLibrary library);

/// The path's text as UTF-8 bytes: its native bytes on POSIX, converted from UTF-16 on Windows
/// (a lone surrogate there becomes U+FFFD).
std::string path_text(const std::filesystem::path& path);
/// The path named by UTF-8 text: the bytes as they are on POSIX, converted to UTF-16 on Windows
/// (where a std::string would be taken in the ANSI code page).
std::filesystem::path path_from_text(const std::string& text);

/// The program's arguments as UTF-8, the program's name first: `argv` as it is on POSIX; on
/// Windows the command line as the system has it, in UTF-16, since `argv` there is in the ANSI
/// code page and has lost every character outside it.
std::vector<std::string> command_line_arguments(int argc, char** argv);

/// The value of an environment variable, empty when unset.
std::optional<std::string> environment(const char* name);

std::uint32_t process_id();
/// The user's temporary directory as an absolute path, even when TMPDIR is relative: the path
/// goes to another process, whose working directory is not ours.
std::filesystem::path temp_directory();

/// The machine's physical memory in bytes; nothing when the system does not say.
std::optional<std::uint64_t> physical_memory_bytes();

/// Whether users other than the file's owner may read or change it, for a file that holds a
/// secret: on POSIX its group and other permission bits. On Windows, where who may is the
/// file's ACL, which this does not read yet: false.
bool others_may_access(const std::filesystem::path& path);

/// Where the running application is looked for, to end the remark "# looked for it ..." when it
/// is not found: on POSIX the temporary directory, where Qt keeps the socket and the presence
/// key files; on Windows this session, whose own namespace holds the presence segment.
std::string application_search_scope();

/// Creates `path` exclusively (it must not exist), readable and writable by the owner only.
/// The error says why it failed: `std::errc::file_exists` when the name is taken.
std::error_code create_private_file(const std::filesystem::path& path);

/// The length of `path` when it is a regular file; else nothing.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

/// Which file a path names and how it stood when last looked at: equal stamps mean the same
/// file, not written since (as far as the file system's clock can tell).
struct FileStamp {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  /// The last modification, in the system's own units: only ever compared.
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
/// The stamp of `path` when it is a regular file; else nothing.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

/// A regular file opened for reading while others may still write or delete it.
class SharedReadFile {
 public:
  /// Nothing when the file cannot be opened or is not a regular file. Opening never waits
  /// (for the writer of a pipe put at the path, say).
  static std::optional<SharedReadFile> open(const std::filesystem::path& path);
  SharedReadFile(SharedReadFile&& other) noexcept;
  SharedReadFile& operator=(SharedReadFile&&) = delete;
  ~SharedReadFile();
  /// The file's current length; nothing on an error.
  std::optional<std::uint64_t> size() const;
  /// Reads up to `length` bytes from `offset`; the count read (less only at the end), or
  /// nothing on an error.
  std::optional<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t length) const;

 private:
  explicit SharedReadFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

/// The system's text for `error`, as UTF-8 with no line break or final full stop: on Windows
/// the system's own message in the user's language, which std::error_code gives in the ANSI
/// code page and with a CRLF.
std::string error_text(const std::error_code& error);

/// Writes `text` (UTF-8) to `stream` and flushes it; the system's error when it did not all
/// arrive (a code of zero when the system gave no reason). A Windows console is given the text as
/// UTF-16, so that it shows the characters whatever its code page; a file or a pipe gets the
/// bytes as they are, everywhere.
[[nodiscard]] std::expected<void, std::error_code> write_text(std::FILE* stream, std::string_view text);

/// Fills each closed standard stream (input, output, error) with a descriptor that refuses
/// writes, so that no file or socket opened later takes its number and receives a program's
/// output; writing to a stream that was closed then fails as it would have.
void hold_closed_standard_streams();

}  // namespace brisel::platform

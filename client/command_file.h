// Reading a command file into one file frame. The file itself is reached through InputFile,
// the library's one use of the operating system's file calls, which each platform provides.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <expected>

namespace brisel::client {

/// A file opened for reading from its start to its end.
class InputFile {
 public:
  /// Opens `path` for reading. On Linux the path is the caller's bytes as given: a name need
  /// not be valid in any encoding, and converting it could name another file. On Windows it is
  /// in the system's local 8-bit encoding (the ANSI code page).
  explicit InputFile(const char* path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const;
  /// The size when the system knows it before reading (a regular file), else -1.
  qint64 size() const;
  /// Reads up to `n` bytes into `into`: the count read, 0 at the end, -1 on an error.
  qint64 read(char* into, qint64 n);

 private:
  std::intptr_t handle_;
};

enum class CommandFileError {
  CannotRead,   ///< the file cannot be opened, or reading it failed
  Empty,        ///< nothing after an optional UTF-8 byte-order mark
  TooLarge,     ///< its frame would pass the protocol's frame size limit
  OutOfMemory,  ///< the frame could not be allocated
};

/// The file at `path` as one file frame, without a leading UTF-8 byte-order mark. The size is
/// checked before anything is allocated for it whenever the system knows it.
std::expected<QByteArray, CommandFileError> read_command_file(const char* path);

}  // namespace brisel::client

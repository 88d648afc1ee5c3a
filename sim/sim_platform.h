// The stand-in's few operating-system services, one file per platform.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

class QLocalSocket;
class QString;

namespace brisel::sim::platform {

/// The program's arguments as UTF-8: as given on POSIX, from the UTF-16 command line on Windows.
std::vector<std::string> arguments(int argc, char** argv);

/// The path named by UTF-8 text (a command's or an argument's): as it is on POSIX, converted
/// to UTF-16 on Windows, where a std::string would be read in the ANSI code page.
std::filesystem::path path_from_text(const std::string& text);

/// Opens `path` for writing from the start, created if missing and emptied unless `emptied`
/// is false; -1 when it cannot be. Others may read and delete the file while it is being
/// written, as they may the application's.
int open_export_file(const std::filesystem::path& path, bool emptied = true);
/// Empties an open file; false on an error.
bool empty_file(int file);
/// Opens `path` for writing in binary, as a C stream; null when it cannot be.
std::FILE* open_binary_for_writing(const std::filesystem::path& path);
/// Writes some of `size` bytes; the count written, or -1 on an error (a full disk, say).
long write_some(int file, const char* data, std::size_t size);
void close_file(int file);

/// Puts a fresh key file at `path` for a shared-memory segment, where the system keys
/// segments by file (System V); true where it does not.
bool renew_key_file(const QString& path);

/// Whether the peer of a connected socket has hung up although Qt has not yet read the end
/// of the stream.
bool peer_has_hung_up(QLocalSocket* socket);

/// Makes a request to stop (Ctrl+C, SIGTERM) quit the running application object, so that the
/// server and the presence segment are removed on the way out. Call after the object exists.
bool quit_on_stop_requests();
/// The requests to stop that quit_on_stop_requests takes, as the help text names them.
const char* stop_requests();

}  // namespace brisel::sim::platform

// The stand-in's operating-system services on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QMetaObject>
#include <QString>

#include <algorithm>
#include <climits>

#include "common/text_windows.h"
#include "sim/sim_platform.h"

namespace brisel::sim::platform {
namespace {

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // Runs on a thread of the system's: the quit is posted to the loop.
  QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
  return TRUE;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(common::to_utf8(wide[i]));
  ::LocalFree(wide);
  return result;
}

int open_export_file(const std::filesystem::path& path, bool emptied) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, emptied ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(file);
  return fd;
}

std::FILE* open_binary_for_writing(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"wb"); }
bool empty_file(int file) { return ::_chsize_s(file, 0) == 0; }

long write_some(int file, const char* data, std::size_t size) {
  const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
  return ::_write(file, data, chunk);
}

void close_file(int file) {
  if (file >= 0) ::_close(file);
}

// Segments are keyed by name on Windows, not by a file.
bool renew_key_file(const QString&) { return true; }

bool peer_has_hung_up(QLocalSocket* socket) {
  const qintptr handle = socket->socketDescriptor();
  if (handle == -1) return true;
  DWORD available = 0;
  if (::PeekNamedPipe(reinterpret_cast<HANDLE>(handle), nullptr, 0, nullptr, &available, nullptr)) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

bool quit_on_stop_requests() { return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0; }

const char* stop_requests() { return "Ctrl+C, Ctrl+Break or closing its console"; }

std::filesystem::path path_from_text(const std::string& text) { return QString::fromStdString(text).toStdWString(); }

}  // namespace brisel::sim::platform

// InputFile on Windows: the path is UTF-8 and opened through the wide API, so any name the
// file system holds can be given; bytes that are not UTF-8 name no file at all.
#include "client/command_file.h"

#include <windows.h>

#include <string>

namespace brisel::client {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::wstring wide_path(const char* path) {
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 1) return {};
  std::wstring wide(std::size_t(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length);
  wide.resize(std::size_t(length - 1));
  return wide;
}

}  // namespace

InputFile::InputFile(const char* path) : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
  const std::wstring wide = wide_path(path);
  if (wide.empty()) return;
  // Others may go on writing or deleting the file while it is read, as on POSIX.
  handle_ = reinterpret_cast<std::intptr_t>(::CreateFileW(wide.c_str(), GENERIC_READ,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

InputFile::~InputFile() {
  if (is_open()) ::CloseHandle(as_handle(handle_));
}

bool InputFile::is_open() const { return as_handle(handle_) != INVALID_HANDLE_VALUE; }

qint64 InputFile::size() const {
  if (::GetFileType(as_handle(handle_)) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) return -1;
  return qint64(size.QuadPart);
}

qint64 InputFile::read(char* into, qint64 n) {
  const DWORD wanted = n > qint64(0x7fffffff) ? DWORD(0x7fffffff) : DWORD(n);
  DWORD got = 0;
  if (!::ReadFile(as_handle(handle_), into, wanted, &got, nullptr)) return -1;
  return qint64(got);
}

}  // namespace brisel::client

// InputFile on Windows: the path is in the system's local 8-bit encoding (the ANSI code page),
// as callers of a char* file API there pass it, and is opened through the wide API; bytes that
// are not valid in that code page name no file at all.
#include "client/command_file.h"

#include <windows.h>

#include <string>

#include "common/text_windows.h"

namespace brisel::client {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

InputFile::InputFile(const char* path) : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
  const auto wide = common::to_wide(path, CP_ACP);
  if (!wide || wide->empty()) return;
  // Others may go on writing or deleting the file while it is read, as on POSIX.
  handle_ = reinterpret_cast<std::intptr_t>(::CreateFileW(wide->c_str(), GENERIC_READ,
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

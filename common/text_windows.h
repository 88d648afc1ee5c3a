// Text at the Windows system's boundary: UTF-8 (or the ANSI code page) to UTF-16 and back.
// Header-only, for the Windows files of the core, the programs, the client library and the
// stand-in alike, none of which links another's.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace brisel::common {

/// `text` in `code_page` (UTF-8 unless told) as UTF-16; nothing when it is not valid there, so
/// that bytes no name can hold are never turned into a name that exists.
inline std::optional<std::wstring> to_wide(std::string_view text, UINT code_page = CP_UTF8) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

/// UTF-8 as UTF-16 for showing, not for naming: a byte that is not UTF-8 becomes U+FFFD.
inline std::wstring to_wide_lenient(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

/// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
inline std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

}  // namespace brisel::common

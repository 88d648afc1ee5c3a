// UTF-8 validation with exact error positions, White_Space trimming and Unicode lower-casing.
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace brisel::text {
namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

constexpr bool is_ascii_white_space(unsigned char byte) {
  return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

bool is_all_ascii(std::string_view bytes) {
  for (unsigned char byte : bytes) {
    if (byte >= 0x80) return false;
  }
  return true;
}

// Length of the leading White_Space of `utf8`, in bytes.
std::size_t leading_space(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::size_t length = utf8.size();
  std::size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      if (!is_ascii_white_space(s[i])) break;
      ++i;
      continue;
    }
    // Decode within a window of at most four bytes so that ICU's 32-bit offsets never overflow.
    const std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(4, length - i));
    std::int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(s + i, used, window, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i += static_cast<std::size_t>(used);
  }
  return i;
}

// Length of the trailing White_Space of `utf8`, in bytes.
std::size_t trailing_space(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  std::size_t end = utf8.size();
  while (end > 0) {
    if (s[end - 1] < 0x80) {
      if (!is_ascii_white_space(s[end - 1])) break;
      --end;
      continue;
    }
    const std::size_t base = end > 4 ? end - 4 : 0;
    auto offset = static_cast<std::int32_t>(end - base);
    UChar32 c = 0;
    U8_PREV(s + base, 0, offset, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = base + static_cast<std::size_t>(offset);
  }
  return utf8.size() - end;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Exports are mostly ASCII: skip eight plain bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The second byte's allowed range rules out overlong forms, surrogates and values
    // above U+10FFFF, so the first bad byte is found where a standard decoder finds it.
    std::size_t width = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char byte = s[i + k];
      const bool fits = k == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
      if (!fits) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view utf8) {
  const std::size_t front = leading_space(utf8);
  utf8.remove_prefix(front);
  utf8.remove_suffix(trailing_space(utf8));
  return utf8;
}

bool is_blank(std::string_view utf8) { return leading_space(utf8) == utf8.size(); }

std::string to_lower(std::string_view utf8) {
  if (is_all_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace brisel::text

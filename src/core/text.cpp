// UTF-8 validation with exact error positions, White_Space trimming, Unicode lower-casing, durations.
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/byte_masks.h"

namespace brisel {

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string render_duration(std::chrono::nanoseconds duration) {
  constexpr std::int64_t PER_SECOND = 1'000'000'000;
  constexpr std::int64_t PER_MILLI = 1'000'000;
  // A value with its fraction written only when there is one, trailing zeros dropped.
  auto with_fraction = [](std::int64_t whole, std::int64_t fraction, std::size_t digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
      std::string frac = std::to_string(fraction);
      frac.insert(0, digits - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    out += unit;
    return out;
  };
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  if (ns >= PER_SECOND) return with_fraction(ns / PER_SECOND, ns % PER_SECOND, 9, "s");
  // Under one second: milliseconds, "500ms", "0.25ms".
  return with_fraction(ns / PER_MILLI, ns % PER_MILLI, 6, "ms");
}

namespace text {
namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

constexpr bool is_ascii_white_space(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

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

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view utf8) {
  const std::size_t front = leading_space(utf8);
  utf8.remove_prefix(front);
  utf8.remove_suffix(trailing_space(utf8));
  return utf8;
}

namespace detail {
bool holds_only_white_space(std::string_view utf8) { return leading_space(utf8) == utf8.size(); }
}  // namespace detail

std::string to_lower(std::string_view utf8) {
  std::string out(utf8.size(), '\0');
  if (lower_ascii(utf8, out.data())) return out;
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::size_t find_non_ascii(std::string_view text, std::size_t from) {
  const char* s = text.data();
  for (; from + bytes::SPAN <= text.size(); from += bytes::SPAN) {
    if (const std::uint32_t bits = bytes::not_ascii(s + from))
      return from + static_cast<std::size_t>(std::countr_zero(bits));
  }
  for (; from < text.size(); ++from) {
    if (static_cast<unsigned char>(s[from]) >= 0x80) return from;
  }
  return std::string_view::npos;
}

AsciiCaselessFinder::AsciiCaselessFinder(std::string_view needle) : needle_(needle.size(), '\0') {
  std::ranges::transform(needle, needle_.begin(), ascii_lower);
}

std::size_t AsciiCaselessFinder::find(std::string_view haystack, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (from > haystack.size()) return std::string_view::npos;
  if (n == 0) return from;
  if (haystack.size() - from < n) return std::string_view::npos;
  const char* s = haystack.data();
  const std::size_t last_start = haystack.size() - n;
  const auto matches_at = [&](std::size_t at) {
    for (std::size_t k = 0; k < n; ++k) {
      if (ascii_lower(s[at + k]) != needle_[k]) return false;
    }
    return true;
  };
  // Sixteen starting places at a time: a place is a candidate when both the needle's first and
  // its last byte are there. Or-ing in the case bit folds a letter's two cases into one and no
  // other byte into it; a byte that is not a letter is compared as it is.
  const auto fold = [](char c) -> char { return c >= 'a' && c <= 'z' ? 0x20 : 0; };
  const char first = needle_.front();
  const char last = needle_.back();
  const char fold_first = fold(first);
  const char fold_last = fold(last);
  std::size_t i = from;
  for (; i + bytes::SPAN <= last_start + 1; i += bytes::SPAN) {
    std::uint32_t candidates =
        bytes::matching(s + i, first, fold_first) & bytes::matching(s + i + n - 1, last, fold_last);
    for (; candidates != 0; candidates &= candidates - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(candidates));
      if (matches_at(at)) return at;
    }
  }
  for (; i <= last_start; ++i) {
    if (matches_at(i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace text
}  // namespace brisel

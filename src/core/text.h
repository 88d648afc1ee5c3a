// Text helpers shared by the core: UTF-8 validation, Unicode trimming and lower-casing, durations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

/// Where a byte string stops being UTF-8, as a standard decoder reports it.
struct Utf8Error {
  std::size_t valid_up_to = 0;            ///< offset of the first byte that does not decode
  std::optional<std::uint8_t> error_len;  ///< length of the bad sequence; empty: input ended mid-sequence
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
/// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::string describe(const Utf8Error& error);

/// "30s", "1.5s", "500ms".
std::string render_duration(std::chrono::nanoseconds duration);

namespace text {

/// Empty when `bytes` is valid UTF-8, else where and how it first fails.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

/// `utf8` without leading and trailing Unicode White_Space. `utf8` must be valid UTF-8.
std::string_view trim(std::string_view utf8);
namespace detail {
bool holds_only_white_space(std::string_view utf8);
}
/// True when `utf8` is empty or holds only Unicode White_Space. Inline: report lines and
/// timestamp cells are asked one by one, and nearly all of them start with a visible ASCII
/// character, which settles it without decoding.
inline bool is_blank(std::string_view utf8) {
  if (utf8.empty()) return true;
  const auto first = static_cast<unsigned char>(utf8.front());
  if (first < 0x80 && first != ' ' && (first < '\t' || first > '\r')) return false;
  return detail::holds_only_white_space(utf8);
}

/// Full Unicode lower-casing (ICU, root locale). `utf8` must be valid UTF-8.
std::string to_lower(std::string_view utf8);

/// `c` with an ASCII capital letter lowered; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// True when `a` and `b` are the same once their ASCII letters are lowered.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

/// Copies `in` to `out` (room for `in.size()` bytes) with its ASCII letters lowered, eight bytes
/// at a time; other bytes are copied as they are. False when `in` holds a byte that is not ASCII.
/// Inline: it runs once for every row a filter looks at.
inline bool lower_ascii(std::string_view in, char* out) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in.data() + i, 8);
    seen |= word;
    const std::uint64_t low7 = word & ~HIGH_BITS;
    const std::uint64_t at_least_a = low7 + 0x3F3F3F3F3F3F3F3FULL;  // high bit set from 'A' up
    const std::uint64_t past_z = low7 + 0x2525252525252525ULL;      // high bit set past 'Z'
    const std::uint64_t upper = at_least_a & ~past_z & ~word & HIGH_BITS;
    word |= upper >> 2;  // 0x80 >> 2 is the case bit
    std::memcpy(out + i, &word, 8);
  }
  for (; i < in.size(); ++i) {
    seen |= static_cast<unsigned char>(in[i]);
    out[i] = ascii_lower(in[i]);
  }
  return (seen & HIGH_BITS) == 0;
}

/// Offset of the first byte at or after `from` that is not ASCII; npos when there is none.
std::size_t find_non_ascii(std::string_view bytes, std::size_t from);

/// Finds a text in bytes with ASCII letters compared without regard to case, every other byte
/// as it is. Sixteen places are tested at once for the needle's first and last byte, so a long
/// text costs little more than reading it.
class AsciiCaselessFinder {
 public:
  explicit AsciiCaselessFinder(std::string_view needle);
  /// Offset of the first occurrence that begins at or after `from`; npos when there is none.
  std::size_t find(std::string_view haystack, std::size_t from) const;

 private:
  std::string needle_;  ///< ASCII letters lowered
};

}  // namespace text
}  // namespace brisel

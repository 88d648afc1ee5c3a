// Fuzz target: the count rule and the percent rule, each checked against a plain reading of
// its grammar, and the trimming both rely on.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "core/text.h"

namespace {

// Calls abort() directly instead of using assert, so the checks still hold in a build with NDEBUG,
// and the fuzzer sees a failure as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one whole code point, so multi-byte white space counts too. U8_NEXT gives a negative
// value for ill-formed bytes, which then count as not white.
bool white_at_front(std::string_view s) {
  if (s.empty()) return false;
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s.data(), i, int32_t(s.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool white_at_back(std::string_view s) {
  if (s.empty()) return false;
  int32_t i = int32_t(s.size());
  UChar32 c = 0;
  U8_PREV(s.data(), 0, i, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

void check_trim(std::string_view text) {
  const std::string_view t = brisel::text::trim(text);
  // The result must be a view into the input itself; the pointer subtraction that yields `head`
  // below depends on it.
  require(t.data() >= text.data() && t.data() + t.size() <= text.data() + text.size());
  require(!white_at_front(t) && !white_at_back(t));
  // Only white space was cut off.
  std::string_view head = text.substr(0, size_t(t.data() - text.data()));
  while (!head.empty()) {
    require(white_at_front(head));
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(head.data(), i, int32_t(head.size()), c);
    head.remove_prefix(size_t(i));
  }
  require(brisel::text::is_blank(text) == t.empty());
}

// Accepts an optional plus sign and then digits only: " +007 " gives 7, while "+", "-1" and "1.0"
// give nothing.
std::optional<std::uint64_t> reference_count(std::string_view reply) {
  std::string_view s = brisel::text::trim(reply);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!digit(c)) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);  // leading zeros do not count
  // The largest 64-bit value has 20 digits. Shorter numbers are padded with zeros to that width,
  // so comparing the strings orders them as numbers: 18446744073709551616 is turned away before
  // the loop below could overflow.
  if (s.size() > 20) return std::nullopt;
  const std::string padded = std::string(20 - s.size(), '0') + std::string(s);
  if (padded > "18446744073709551615") return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) value = value * 10 + std::uint64_t(c - '0');
  return value;
}

// Folds only `a`, so `b` must be given in lower case.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Optional sign; then inf, infinity or nan in any case, or digits with an optional fraction
// and exponent.
bool decimal_float(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (equals_ascii_nocase(s, "inf") || equals_ascii_nocase(s, "infinity") || equals_ascii_nocase(s, "nan")) return true;
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over fails the match. "0x10" stops at the x, though strtod alone would read it
  // as hexadecimal.
  return i == s.size();
}

void check_percent(std::string_view reply) {
  const std::optional<double> got = brisel::parse_percent(reply);
  std::string_view s = brisel::text::trim(reply);
  if (s.empty() || s.back() != '%') {
    require(!got);
    return;
  }
  // Trimmed again because white space may stand before the sign: "50 %" leaves "50".
  s = brisel::text::trim(s.substr(0, s.size() - 1));
  if (!decimal_float(s)) {
    require(!got);
    return;
  }
  // strtod needs a terminating null, which a view into the middle of the reply lacks.
  const std::string copy(s);
  // strtod gives the nearest double, infinity or zero beyond the range, as the rule must.
  const double expected = std::strtod(copy.c_str(), nullptr);
  require(got.has_value());
  // NaN never equals itself, so it needs a test of its own.
  if (std::isnan(expected)) {
    require(std::isnan(*got));
  } else {
    require(*got == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  // Replies reach these rules only after the UTF-8 check.
  if (brisel::text::validate_utf8(reply)) return 0;
  check_trim(reply);
  const auto count = brisel::parse_count(std::string(reply));
  const auto expected = reference_count(reply);
  // Settles that both are present or both absent, so `*expected` below is read only when it holds
  // a value.
  require(count.has_value() == expected.has_value());
  if (count) require(*count == *expected);
  check_percent(reply);
  return 0;
}

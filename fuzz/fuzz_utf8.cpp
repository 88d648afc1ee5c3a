// Fuzz target: the UTF-8 validator against a second, deliberately plain decoder that must
// give the same verdict and the same position and length.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/text.h"

namespace {

struct Verdict {
  size_t valid_up_to;
  std::optional<std::uint8_t> error_len;
};

// Well-formed sequences as the Unicode standard tabulates them; the bad sequence's length is
// the longest prefix of a well-formed one, at least 1.
std::optional<Verdict> reference(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned lead = b[i];
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    } else {
      return Verdict{i, 1};
    }
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= n) return Verdict{i, std::nullopt};
      const unsigned byte = b[i + k];
      const bool ok = k == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
      if (!ok) return Verdict{i, std::uint8_t(k)};
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = brisel::text::validate_utf8(text);
  const auto expected = reference(text);
  if (got.has_value() != expected.has_value()) std::abort();
  if (got && (got->valid_up_to != expected->valid_up_to || got->error_len != expected->error_len)) std::abort();
  if (got) (void)brisel::describe(*got);
  return 0;
}

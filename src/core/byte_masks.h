// Sixteen bytes at a time: which of them are a given byte, or have their top bit set. The
// export scans ask this of every byte of a report, so it is one vector compare where the
// processor has one (SSE2 on every x86-64), and a plain loop elsewhere.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brisel::bytes {

inline constexpr int SPAN = 16;

/// Bit k set when byte k of the sixteen at `at` is `wanted`, after `fold` is or-ed into it
/// (0x20 folds an ASCII letter's two cases into its lower one; 0 compares as it is).
inline std::uint32_t matching(const char* at, char wanted, char fold = 0) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), _mm_set1_epi8(fold));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(wanted))));
#else
  std::uint32_t bits = 0;
  for (int k = 0; k < SPAN; ++k) bits |= static_cast<std::uint32_t>(static_cast<char>(at[k] | fold) == wanted) << k;
  return bits;
#endif
}

/// Bit k set when byte k of the sixteen at `at` is not ASCII.
inline std::uint32_t not_ascii(const char* at) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
#else
  std::uint32_t bits = 0;
  for (int k = 0; k < SPAN; ++k) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[k]) >= 0x80) << k;
  return bits;
#endif
}

}  // namespace brisel::bytes

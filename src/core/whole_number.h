// Whole numbers as people type them on a command line: plain decimal that fits in 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisel {

/// An optional single leading "+", then one or more ASCII digits, worth at most
/// 18446744073709551615. Anything else is refused: white space, "-", "0x10", "1e3", "1.5".
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

}  // namespace brisel

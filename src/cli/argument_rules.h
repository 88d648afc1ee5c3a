// How brisel reads the values of its own arguments: filters and whole numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/adapter.h"

namespace brisel::cli {

/// One --filter value as a row filter: "Column=text" names a column (trimmed) and keeps the
/// text after the first "=" as it is; without a column before the "=", the whole value is
/// looked for in every field.
RowFilter parse_filter_argument(std::string_view value);

/// A whole number in plain decimal (an optional leading "+", then digits) that fits in 64
/// bits; empty for anything else, so "-1", "0x10", " 5" and "1e3" are all refused.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

}  // namespace brisel::cli

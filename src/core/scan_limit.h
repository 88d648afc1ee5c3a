// How many rows one query may move out of the application in a whole-report transfer: the
// default, and the check of a limit an operator sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace brisel {

/// The fewest bytes one row takes in an export: an equals sign, a double quote and a line feed.
inline constexpr std::uint64_t SMALLEST_EXPORT_ROW_BYTES = 3;

/// Why `rows` cannot be the scan limit, worded to follow the option's name ("must be at least
/// 1"); nothing when it can. A scan holds the whole export in memory, so a limit whose
/// smallest possible export would not fit in this machine's memory is refused.
std::optional<std::string> scan_limit_refusal(std::uint64_t rows);

}  // namespace brisel

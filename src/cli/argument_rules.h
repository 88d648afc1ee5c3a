// How brisel reads the values of its own arguments: filters.
#pragma once

#include <string_view>

#include "core/adapter.h"

namespace brisel::cli {

/// One --filter value as a row filter: "Column=text" names a column (trimmed) and keeps the
/// text after the first "=" as it is; without a column before the "=", the whole value is
/// looked for in every field.
RowFilter parse_filter_argument(std::string_view value);

}  // namespace brisel::cli

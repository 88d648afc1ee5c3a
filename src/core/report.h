// The application's export-file grammar, and the notions derived from its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

/// One export file as parsed.
struct ReportTable {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::uint64_t unreadable_rows = 0;
};

/// Parses an export file's text (valid UTF-8). Never fails: lines that do not follow the
/// row grammar are counted in `unreadable_rows`.
ReportTable parse_report(std::string_view text);

/// The first header whose lower-case form begins with "timestamp".
std::optional<std::size_t> timestamp_column(const std::vector<std::string>& headers);
/// An annotation row: it reaches the timestamp column and its cell there is blank.
bool is_marker_row(const std::vector<std::string>& row, std::optional<std::size_t> timestamp_column);

}  // namespace brisel

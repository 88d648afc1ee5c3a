// The application's export-file grammar, and the notions derived from its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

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

/// Streams over an export file's text (valid UTF-8) without copying it: the headers are read
/// on construction, then `next` hands out each readable data row as views into the text.
/// Lines that do not follow the row grammar are counted and skipped.
class ReportScanner {
 public:
  explicit ReportScanner(std::string_view text);

  const std::vector<std::string>& headers() const { return headers_; }
  /// Fills `cells` with the next readable row; false at the end of the text.
  bool next(std::vector<std::string_view>& cells);
  /// Unreadable lines met so far.
  std::uint64_t unreadable_rows() const { return unreadable_rows_; }
  /// The line the last row came from, without its line ending: a view into the text.
  std::string_view line() const { return line_; }
  /// Whether the last row's cells hold only ASCII.
  bool ascii() const { return line_ascii_; }

 private:
  /// The next line without its line ending; false at the end of the text.
  bool next_line(std::string_view& line);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view line_;
  bool line_ascii_ = true;
  std::vector<std::string> headers_;
  std::uint64_t unreadable_rows_ = 0;
};

/// Splits one data line into its cells by the row grammar; false when the line does not
/// follow it.
bool parse_row(std::string_view line, std::vector<std::string_view>& cells);

/// The first header whose lower-case form begins with "timestamp".
std::optional<std::size_t> timestamp_column(const std::vector<std::string>& headers);
/// An annotation row: it reaches the timestamp column and its cell there is blank. `Row` holds
/// strings or views.
template <class Row = std::vector<std::string>>
bool is_marker_row(const Row& row, std::optional<std::size_t> timestamp_column) {
  return timestamp_column && row.size() > *timestamp_column && text::is_blank(row[*timestamp_column]);
}

}  // namespace brisel

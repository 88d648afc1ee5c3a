// Fuzz target: the export-file grammar against a line-by-line reading of its rules.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/report.h"
#include "core/text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Splits at each newline and drops one carriage return before it. A last line without a newline
// keeps its carriage return, and a final newline adds no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    size_t end = i;
    // The start check keeps an empty line from reading the byte before it, which belongs to the
    // previous line or lies before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Reads cells of the form ="text" separated by commas; nullopt means the whole line is unreadable,
// even if earlier cells parsed.
std::optional<std::vector<std::string>> reference_row(std::string_view line) {
  if (line.size() == 1) return std::nullopt;
  std::vector<std::string> cells;
  size_t pos = 0;
  for (;;) {
    if (pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') return std::nullopt;
    const size_t start = pos + 2;
    size_t close = start;
    // A quote closes the cell only before a comma or the line's end, so ="1",="a"b", gives the
    // cells 1 and a"b, and its trailing comma adds no third cell.
    while (close < line.size() && !(line[close] == '"' && (close + 1 == line.size() || line[close + 1] == ',')))
      ++close;
    // An unclosed cell takes the rest of the line, commas included, and still counts as readable.
    if (close >= line.size()) {
      cells.emplace_back(line.substr(start));
      return cells;
    }
    cells.emplace_back(line.substr(start, close - start));
    pos = close + 1;
    if (pos < line.size() && line[pos] == ',') ++pos;
    if (pos == line.size()) return cells;
    if (line.size() - pos == 1) return std::nullopt;
  }
}

brisel::ReportTable reference_report(std::string_view text) {
  brisel::ReportTable table;
  bool have_header = false;
  for (const std::string_view line : split_lines(text)) {
    if (brisel::text::is_blank(line)) continue;
    // The first non-blank line is the header, even when it is shaped like a row.
    if (!have_header) {
      have_header = true;
      size_t start = 0;
      for (;;) {
        const size_t comma = line.find(',', start);
        const std::string_view piece =
            comma == std::string_view::npos ? line.substr(start) : line.substr(start, comma - start);
        table.headers.emplace_back(brisel::text::trim(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      // Drops one empty last name: A,B, gives two headers, while A,, keeps one empty name after A.
      if (table.headers.back().empty()) table.headers.pop_back();
      continue;
    }
    if (auto row = reference_row(line)) {
      table.rows.push_back(std::move(*row));
    } else {
      ++table.unreadable_rows;
    }
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Export files are checked for UTF-8 before they are parsed.
  if (brisel::text::validate_utf8(text)) return 0;
  const brisel::ReportTable got = brisel::parse_report(text);
  const brisel::ReportTable expected = reference_report(text);
  require(got.headers == expected.headers);
  require(got.rows == expected.rows);
  require(got.unreadable_rows == expected.unreadable_rows);
  const auto column = brisel::timestamp_column(got.headers);
  // Rows can have fewer cells than the header, so this call must cope with a column beyond the
  // row's end; its answer is not compared.
  for (const auto& row : got.rows) (void)brisel::is_marker_row(row, column);
  return 0;
}

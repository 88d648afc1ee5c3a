// Renders a report as the application's export file: CSV cells as ="value", or plain text.
#include "sim/export_format.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "sim/command_text.h"

namespace brisel::sim {

// Turns a report into the text of an export file, with the file extension choosing between CSV and
// tab-separated text. Rendering first settles which column indices to write, then builds the
// header and the rows from that one list, so the two stay aligned. Timestamp cells are converted
// on the way when the layout asks for seconds.
ExportFormat export_format_for(const std::filesystem::path& path) {
  return ascii_upper(path.extension().string()) == ".CSV" ? ExportFormat::Csv : ExportFormat::Text;
}

std::string picoseconds_as_seconds(const std::string& cell) {
  if (cell.empty()) return cell;
  const bool negative = cell[0] == '-';
  const char* begin = cell.data() + (negative ? 1 : 0);
  const char* end = cell.data() + cell.size();
  unsigned long long ps = 0;
  auto [ptr, ec] = std::from_chars(begin, end, ps);
  // A lone minus, trailing characters or a number too large for the integer type all return the
  // cell as it came.
  if (ec != std::errc() || ptr != end || begin == end) return cell;
  constexpr unsigned long long PS_PER_S = 1'000'000'000'000ull;
  std::string frac = std::to_string(ps % PS_PER_S);
  // The fraction needs all 12 digits: 123456789 has 9, so three zeros go in front and the result
  // is 0.000123456789, not 0.123456789.
  frac.insert(0, 12 - frac.size(), '0');
  // Appended piece by piece: GCC 12 at -O2 takes `const char* + std::string` for an
  // overlapping copy (a false -Wrestrict).
  std::string seconds = negative ? "-" : "";
  seconds += std::to_string(ps / PS_PER_S);
  seconds += '.';
  seconds += frac;
  return seconds;
}

std::string render_export(const Report& report, const ExportLayout& layout, ExportFormat format) {
  // SIZE_MAX: no timestamp column (no column has that index).
  const size_t ts = report.timestamp_column().value_or(SIZE_MAX);

  // The columns to write, in order.
  std::vector<size_t> columns;
  const size_t width = report.headers.size();
  for (size_t c = layout.first_column; c < width && c <= layout.last_column; ++c) {
    if (!layout.include_timestamp && c == ts) continue;
    columns.push_back(c);
  }
  const bool seconds = layout.timestamp_in_seconds && ts != SIZE_MAX;

  std::string out;
  const char* eol = "\r\n";
  if (layout.include_header) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const size_t c = columns[i];
      std::string name = seconds && c == ts ? std::string("Timestamp(s)") : report.headers[c];
      if (format == ExportFormat::Csv) {
        out += name;
        out += ',';
      } else {
        if (i) out += '\t';
        out += name;
      }
    }
    out += eol;
  }

  // Clamping before adding 1 keeps the default last_row of SIZE_MAX from wrapping to 0: with 10
  // rows, min(SIZE_MAX, 9) + 1 = 10. An empty report is handled apart because size() - 1 would
  // wrap.
  const size_t row_end = report.rows.empty() ? 0 : std::min(layout.last_row, report.rows.size() - 1) + 1;
  for (size_t r = layout.first_row; r < row_end; ++r) {
    const auto& row = report.rows[r];
    for (size_t i = 0; i < columns.size(); ++i) {
      const size_t c = columns[i];
      static const std::string empty;
      // A row shorter than the header still gets a cell for each chosen column, left empty.
      const std::string& raw = c < row.size() ? row[c] : empty;
      const std::string value = seconds && c == ts ? picoseconds_as_seconds(raw) : raw;
      if (format == ExportFormat::Csv) {
        if (i) out += ',';
        out += "=\"";
        out += value;
        out += '"';
      } else {
        if (i) out += '\t';
        out += value;
      }
    }
    out += eol;
  }
  return out;
}

}  // namespace brisel::sim

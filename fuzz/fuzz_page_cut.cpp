// Fuzz target: cutting a page from export text with filters, against a plain reading of the
// query's rules. The cut lower-cases a row's text eight bytes at a time and finds each cell's
// lower-case form by its offset in the row, which is what this target exercises.
//
// Input: a line of query settings, then the export text.
//   <offset> <limit> <total_rows> <transactions_only 0|1> [<column|*>=<text>]... \n <export>
// Filters are separated by a tab; "*" as the column means any cell.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/report.h"
#include "core/text.h"

namespace {

using Row = std::vector<std::string>;

void require(bool condition) {
  if (!condition) std::abort();
}

std::uint64_t number(std::string_view& settings) {
  std::uint64_t value = 0;
  while (!settings.empty() && settings.front() >= '0' && settings.front() <= '9') {
    value = value * 10 + std::uint64_t(settings.front() - '0');
    if (value > 1'000'000) value = 1'000'000;
    settings.remove_prefix(1);
  }
  if (!settings.empty()) settings.remove_prefix(1);  // the separator
  return value;
}

brisel::TransactionQuery query_from(std::string_view settings, std::uint64_t& total_rows) {
  brisel::TransactionQuery query;
  query.offset = number(settings);
  query.limit = number(settings);
  total_rows = number(settings);
  query.transactions_only = number(settings) % 2 == 1;
  while (!settings.empty()) {
    const size_t end = std::min(settings.find('\t'), settings.size());
    const std::string_view filter = settings.substr(0, end);
    settings.remove_prefix(std::min(end + 1, settings.size()));
    const size_t equals = filter.find('=');
    brisel::RowFilter row_filter;
    if (equals == std::string_view::npos) {
      row_filter.contains = std::string(filter);
    } else {
      if (filter.substr(0, equals) != "*") row_filter.column = std::string(filter.substr(0, equals));
      row_filter.contains = std::string(filter.substr(equals + 1));
    }
    query.filters.push_back(std::move(row_filter));
  }
  return query;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool cell_holds(const std::string& cell, const std::string& needle) {
  return brisel::text::to_lower(cell).find(brisel::text::to_lower(needle)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Export text reaches the cut only after the reader's UTF-8 check; filters are JSON or
  // command-line text, UTF-8 as well.
  if (brisel::text::validate_utf8(input)) return 0;
  const size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  std::uint64_t total_rows = 0;
  const brisel::TransactionQuery query = query_from(input.substr(0, line_end), total_rows);
  const std::string_view text = input.substr(line_end + 1);

  const auto page = brisel::page_from_export(text, query, total_rows);

  const brisel::ReportTable table = brisel::parse_report(text);
  std::vector<std::optional<size_t>> columns;
  for (const auto& filter : query.filters) {
    if (!filter.column) {
      columns.push_back(std::nullopt);
      continue;
    }
    const auto found =
        std::ranges::find_if(table.headers, [&](const std::string& h) { return same_name(h, *filter.column); });
    if (found == table.headers.end()) {
      require(!page && page.error().is<brisel::err::UnknownColumn>());
      return 0;
    }
    columns.push_back(size_t(found - table.headers.begin()));
  }
  require(page.has_value());

  const auto timestamp = brisel::timestamp_column(table.headers);
  const size_t page_size =
      query.limit == 0 || query.limit > brisel::MAX_PAGE_ROWS ? brisel::MAX_PAGE_ROWS : query.limit;
  std::uint64_t markers = 0, matched = 0;
  std::vector<Row> rows;
  for (size_t r = 0; r < table.rows.size() && r < total_rows; ++r) {
    const Row& row = table.rows[r];
    const bool marker = brisel::is_marker_row(row, timestamp);
    markers += marker;
    if (query.transactions_only && marker) continue;
    bool passes = true;
    for (size_t f = 0; f < query.filters.size() && passes; ++f) {
      const std::string& needle = query.filters[f].contains;
      if (columns[f]) {
        passes = *columns[f] < row.size() && cell_holds(row[*columns[f]], needle);
      } else {
        passes = std::ranges::any_of(row, [&](const std::string& cell) { return cell_holds(cell, needle); });
      }
    }
    if (!passes) continue;
    if (matched >= query.offset && matched - query.offset < page_size) rows.push_back(row);
    ++matched;
  }
  require(page->headers == table.headers);
  require(page->rows == rows);
  require(page->total_matched == matched);
  require(page->marker_rows == markers);
  require(page->unreadable_rows == table.unreadable_rows);
  require(page->offset == query.offset && page->total_rows == total_rows);
  return 0;
}

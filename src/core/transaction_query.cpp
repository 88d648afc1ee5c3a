// One page of decoded transactions: choosing what to transfer, then dropping, filtering, paging.
#include <algorithm>

#include "core/adapter.h"
#include "core/text.h"

namespace brisel {
namespace {

bool holds(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// One filter, ready to test rows: the column resolved and the text lower-cased once. Without a
// column, the filter first looks for its text through the whole export, ASCII letters compared
// without case: an ASCII line where no occurrence begins holds the text in none of its cells
// (each cell's lower-case form is a piece of the line's), so its cells are never looked at.
class CellFilter {
 public:
  CellFilter(std::optional<std::size_t> column, std::string_view contains)
      : column_(column), needle_(text::to_lower(contains)), finder_(needle_) {}

  bool passes(const std::vector<std::string_view>& cells, std::string_view line, bool ascii_line,
              std::string_view text) {
    if (needle_.empty()) return !column_ || *column_ < cells.size();
    if (column_) {
      if (*column_ >= cells.size()) return false;
      const std::string_view cell = cells[*column_];
      return ascii_line ? finder_.find(cell, 0) != std::string_view::npos : contains(cell);
    }
    if (ascii_line) return holds_in_a_cell(cells, line, text);
    return std::ranges::any_of(cells, [&](std::string_view cell) { return contains(cell); });
  }

 private:
  // On a line whose cells are ASCII: whether an occurrence lies wholly inside one of them.
  bool holds_in_a_cell(const std::vector<std::string_view>& cells, std::string_view line, std::string_view text) {
    const auto begin = static_cast<std::size_t>(line.data() - text.data());
    const std::size_t end = begin + line.size();
    for (std::size_t at = occurrence_in(text, begin, end); at != std::string_view::npos;
         at = occurrence_in(text, at + 1, end)) {
      const char* found = text.data() + at;
      for (const std::string_view cell : cells) {
        if (cell.data() > found) break;
        if (found + needle_.size() <= cell.data() + cell.size()) return true;
      }
    }
    return false;
  }

  // The first occurrence that begins in [begin, end); npos when there is none. Asked in text
  // order. The search runs ahead of the rows by a window at most, so what it reads is still in
  // the cache when the rows are parsed.
  std::size_t occurrence_in(std::string_view text, std::size_t begin, std::size_t end) {
    constexpr std::size_t WINDOW = 256 * 1024;
    while (true) {
      if (hit_ != std::string_view::npos && hit_ >= begin) return hit_ < end ? hit_ : std::string_view::npos;
      if (clear_to_ >= end) return std::string_view::npos;
      const std::size_t from = std::max(begin, clear_to_);
      const std::size_t limit = std::min(text.size(), std::max(end + needle_.size(), from + WINDOW));
      hit_ = finder_.find(text.substr(0, limit), from);
      // Where nothing was found, an occurrence may still begin in the last bytes of the window.
      if (hit_ != std::string_view::npos) {
        clear_to_ = hit_;
      } else {
        clear_to_ = limit == text.size() ? limit : limit - (needle_.size() - 1);
      }
    }
  }

  bool contains(std::string_view cell) {
    lowered_.resize(cell.size());
    if (text::lower_ascii(cell, lowered_.data())) return holds(lowered_, needle_);
    return holds(text::to_lower(cell), needle_);
  }

  std::optional<std::size_t> column_;
  std::string needle_;
  text::AsciiCaselessFinder finder_;
  std::size_t hit_ = std::string_view::npos;  // an occurrence found ahead, when there is one
  std::size_t clear_to_ = 0;                  // no occurrence begins between the last search's start and this
  std::string lowered_;
};

std::expected<std::vector<CellFilter>, CoreError> resolve_filters(const std::vector<RowFilter>& filters,
                                                                  const std::vector<std::string>& headers) {
  std::vector<CellFilter> resolved;
  resolved.reserve(filters.size());
  for (const RowFilter& filter : filters) {
    std::optional<std::size_t> column;
    if (filter.column) {
      const auto found = std::ranges::find_if(
          headers, [&](const std::string& header) { return text::equals_ignoring_ascii_case(header, *filter.column); });
      if (found == headers.end()) return std::unexpected(CoreError(err::UnknownColumn{*filter.column, headers}));
      column = static_cast<std::size_t>(found - headers.begin());
    }
    resolved.emplace_back(column, filter.contains);
  }
  return resolved;
}

}  // namespace

std::expected<TransactionPage, CoreError> Adapter::query_transactions(const TransactionQuery& query) {
  return read_transactions(query, page_size(query.limit), false);
}

std::expected<TransactionPage, CoreError> Adapter::query_matches(const TransactionQuery& query) {
  return read_transactions(query, query.limit == 0 ? max_scan_rows_ : std::min(query.limit, max_scan_rows_), true);
}

std::expected<TransactionPage, CoreError> Adapter::read_transactions(const TransactionQuery& query,
                                                                     std::uint64_t rows_per_page, bool whole) {
  auto detected = detect_report(query.source);
  if (!detected) return std::unexpected(std::move(detected.error()));
  const auto [source, total] = *detected;
  auto columns = count_columns(source);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const bool has_filters = !query.filters.empty();
  const bool scan = has_filters || query.transactions_only;

  TransactionPage page;
  page.offset = query.offset;
  page.total_rows = total;
  page.source = source;
  page.filtered = scan;
  page.total_matched = total;

  const auto too_large = [&] { return CoreError(err::ReportTooLargeToScan{total, max_scan_rows_}); };
  if (total == 0 || *columns == 0) {
    if (scan) page.total_matched = 0;
    return page;
  }
  if (scan && total > max_scan_rows_) return std::unexpected(too_large());
  if (!scan && query.offset >= total) return page;
  if (!scan && source == ReportSource::La && total > max_scan_rows_) return std::unexpected(too_large());

  if (!scan && source == ReportSource::Exerciser) {
    // Plain paging of the exerciser report: only the page leaves the application. Asked for
    // every row, the rest of the report must fit in one transfer.
    if (whole && query.limit == 0 && total - query.offset > max_scan_rows_) return std::unexpected(too_large());
    const std::uint64_t last = query.offset + std::min(rows_per_page - 1, total - 1 - query.offset);
    auto table = transfer().fetch_exerciser_rows(query.offset, last, total, *columns);
    if (!table) return std::unexpected(std::move(table.error()));
    const auto timestamp = timestamp_column(table->headers);
    page.marker_rows = static_cast<std::uint64_t>(
        std::ranges::count_if(table->rows, [&](const auto& row) { return is_marker_row(row, timestamp); }));
    page.headers = std::move(table->headers);
    page.rows = std::move(table->rows);
    page.unreadable_rows = table->unreadable_rows;
    return page;
  }

  // Everything else moves the whole report and cuts the page in the core.
  auto text = transfer().transfer_whole_report(source, total);
  if (!text) return std::unexpected(std::move(text.error()));
  auto cut = page_from_export(*text, query, total, whole ? max_scan_rows_ : rows_per_page);
  if (!cut) return std::unexpected(std::move(cut.error()));
  cut->source = source;
  if (!scan) cut->total_matched = total;
  return cut;
}

std::expected<TransactionPage, CoreError> page_from_export(std::string_view text, const TransactionQuery& query,
                                                           std::uint64_t total_rows) {
  return page_from_export(text, query, total_rows, page_size(query.limit));
}

std::expected<TransactionPage, CoreError> page_from_export(std::string_view text, const TransactionQuery& query,
                                                           std::uint64_t total_rows, std::uint64_t rows_per_page) {
  TransactionPage page;
  page.offset = query.offset;
  page.total_rows = total_rows;
  page.filtered = !query.filters.empty() || query.transactions_only;

  // Rows are looked at as views into the export; only the page is copied out.
  ReportScanner scanner(text);
  auto filters = resolve_filters(query.filters, scanner.headers());
  if (!filters) return std::unexpected(std::move(filters.error()));
  const auto timestamp = timestamp_column(scanner.headers());

  std::uint64_t fetched = 0;
  std::uint64_t matched = 0;
  std::vector<std::string_view> cells;
  while (scanner.next(cells)) {
    if (fetched == total_rows) continue;  // past the report's rows: dropped, still counted if unreadable
    ++fetched;
    const bool marker = is_marker_row(cells, timestamp);
    if (marker) ++page.marker_rows;
    if (query.transactions_only && marker) continue;
    if (!filters->empty()) {
      const std::string_view line = scanner.line();
      const bool ascii = scanner.ascii();
      if (!std::ranges::all_of(*filters, [&](CellFilter& f) { return f.passes(cells, line, ascii, text); })) continue;
    }
    if (matched >= query.offset && matched - query.offset < rows_per_page) {
      page.rows.emplace_back(cells.begin(), cells.end());
    }
    ++matched;
  }
  page.headers = scanner.headers();
  page.unreadable_rows = scanner.unreadable_rows();
  page.total_matched = matched;
  return page;
}

std::expected<ReportTable, CoreError> Adapter::fetch_rows(ReportSource source, std::uint64_t first, std::uint64_t last,
                                                          std::uint64_t columns) {
  return transfer().fetch_rows(source, first, last, columns);
}

}  // namespace brisel

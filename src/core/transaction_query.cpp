// One page of decoded transactions: choosing what to transfer, then dropping, filtering, paging.
#include <algorithm>

#include "core/adapter.h"
#include "core/text.h"

namespace brisel {
namespace {

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A row's text from its first cell to its last, lower-cased once for all filters. Each cell is
// a view into that text, so its lower-case form sits at the same offset. Cells that are not
// ASCII go through full Unicode lower-casing instead.
class LoweredRow {
 public:
  void assign(const std::vector<std::string_view>& cells) {
    start_ = cells.front().data();
    const std::string_view span(start_, static_cast<std::size_t>(cells.back().data() + cells.back().size() - start_));
    lowered_.resize(span.size());
    ascii_ = text::lower_ascii(span, lowered_.data());
  }
  bool ascii() const { return ascii_; }
  std::string_view span() const { return lowered_; }
  /// `cell`'s lower-case form when it is ASCII; empty optional otherwise.
  std::optional<std::string_view> ascii_cell(std::string_view cell) const {
    if (!ascii_ && !is_ascii(cell)) return std::nullopt;
    return std::string_view(lowered_).substr(static_cast<std::size_t>(cell.data() - start_), cell.size());
  }

 private:
  const char* start_ = nullptr;
  std::string lowered_;
  bool ascii_ = true;
};

bool holds(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// One filter, ready to test rows: the column resolved and the text lower-cased once.
class CellFilter {
 public:
  CellFilter(std::optional<std::size_t> column, std::string_view contains)
      : column_(column), needle_(text::to_lower(contains)) {}

  bool passes(const std::vector<std::string_view>& cells, const LoweredRow& row) const {
    if (needle_.empty()) return !column_ || *column_ < cells.size();
    if (column_) return *column_ < cells.size() && contains(cells[*column_], row);
    // A cell of an ASCII row is part of the row's text: no match there, none in any cell.
    if (row.ascii() && !holds(row.span(), needle_)) return false;
    return std::ranges::any_of(cells, [&](std::string_view cell) { return contains(cell, row); });
  }

 private:
  bool contains(std::string_view cell, const LoweredRow& row) const {
    if (const auto lowered = row.ascii_cell(cell)) return holds(*lowered, needle_);
    return holds(text::to_lower(cell), needle_);
  }

  std::optional<std::size_t> column_;
  std::string needle_;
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
    auto table = fetch_exerciser_rows(query.offset, last, total, *columns);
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
  auto text = transfer_whole_report(source, total);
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
  LoweredRow lowered;
  while (scanner.next(cells)) {
    if (fetched == total_rows) continue;  // past the report's rows: dropped, still counted if unreadable
    ++fetched;
    const bool marker = is_marker_row(cells, timestamp);
    if (marker) ++page.marker_rows;
    if (query.transactions_only && marker) continue;
    if (!filters->empty()) {
      lowered.assign(cells);
      if (!std::ranges::all_of(*filters, [&](const CellFilter& f) { return f.passes(cells, lowered); })) continue;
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

}  // namespace brisel

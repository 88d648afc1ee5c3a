// The export-file grammar: header line, "="-quoted cells, timestamp column and marker rows.
#include "core/report.h"

#include <bit>
#include <cstdint>

#include "core/byte_masks.h"
#include "core/text.h"

namespace brisel {
namespace {

// Turns export text into headers and rows of cells. The scanner takes the first non-blank line as
// the header on construction; each call to next then pulls lines through next_line into parse_row,
// passing over blank ones and counting malformed ones. Cells are views, so the scanned text must
// outlive them; parse_report copies them into strings.
std::vector<std::string> split_header(std::string_view line) {
  std::vector<std::string> headers;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    const std::string_view piece =
        line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Empty pieces in the middle stay, so later headers keep their column index: "a,,b," gives
    // "a", "" and "b".
    headers.emplace_back(text::trim(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A header line that ends with a comma gives one empty piece too many.
  if (headers.back().empty()) headers.pop_back();
  return headers;
}

// The first double quote of `line` at or after `from`, sixteen bytes at a time: cells are
// short, and a library search costs more to start than such a search takes. Bytes up to
// `readable` past the line's start may be read (the rest of the export), never used. Clears
// `ascii` when a byte of the line looked at on the way is not ASCII.
std::size_t find_quote(std::string_view line, std::size_t from, std::size_t readable, bool& ascii) {
  const char* s = line.data();
  for (; from + bytes::SPAN <= readable && from < line.size(); from += bytes::SPAN) {
    std::uint32_t quotes = bytes::matching(s + from, '"');
    std::uint32_t high = bytes::not_ascii(s + from);
    if (line.size() - from < bytes::SPAN) {
      const std::uint32_t inside = (std::uint32_t{1} << (line.size() - from)) - 1;
      quotes &= inside;
      high &= inside;
    }
    if (high != 0) ascii = false;
    if (quotes != 0) return from + static_cast<std::size_t>(std::countr_zero(quotes));
  }
  for (; from < line.size(); ++from) {
    if (static_cast<unsigned char>(s[from]) >= 0x80) ascii = false;
    if (s[from] == '"') return from;
  }
  return std::string_view::npos;
}

// The row grammar over `line`, where `readable` bytes from the line's start may be read. For a
// row, `ascii` says whether its cells hold only ASCII.
bool parse_row_in(std::string_view line, std::size_t readable, std::vector<std::string_view>& cells, bool& ascii) {
  cells.clear();
  ascii = true;
  const std::size_t size = line.size();
  if (size == 1) return false;
  std::size_t pos = 0;
  while (true) {
    if (size - pos < 2 || line[pos] != '=' || line[pos + 1] != '"') return false;
    const std::size_t start = pos + 2;
    // The value ends at the first quote followed by a comma or by the end of the line.
    std::size_t close = std::string_view::npos;
    for (std::size_t from = start;;) {
      const std::size_t quote = find_quote(line, from, readable, ascii);
      if (quote == std::string_view::npos) break;
      if (quote + 1 == size || line[quote + 1] == ',') {
        close = quote;
        break;
      }
      from = quote + 1;
    }
    if (close == std::string_view::npos) {
      cells.push_back(line.substr(start));  // unclosed: the rest of the line, and the row ends
      return true;
    }
    cells.push_back(line.substr(start, close - start));
    pos = close + 1;
    if (pos < size && line[pos] == ',') ++pos;
    if (pos == size) return true;
    if (size - pos == 1) return false;
  }
}

}  // namespace

bool parse_row(std::string_view line, std::vector<std::string_view>& cells) {
  bool ascii = true;
  return parse_row_in(line, line.size(), cells, ascii);
}

ReportScanner::ReportScanner(std::string_view text) : text_(text) {
  std::string_view line;
  while (next_line(line)) {
    if (text::is_blank(line)) continue;
    headers_ = split_header(line);
    return;
  }
}

bool ReportScanner::next_line(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t feed = text_.find('\n', pos_);
  if (feed == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
    return true;
  }
  std::size_t end = feed;
  // On an empty line feed equals pos_, and the bound keeps the check from reading a character
  // before the line.
  if (end > pos_ && text_[end - 1] == '\r') --end;
  line = text_.substr(pos_, end - pos_);
  pos_ = feed + 1;
  return true;
}

bool ReportScanner::next(std::vector<std::string_view>& cells) {
  while (next_line(line_)) {
    if (text::is_blank(line_)) continue;
    const auto readable = static_cast<std::size_t>(text_.data() + text_.size() - line_.data());
    if (parse_row_in(line_, readable, cells, line_ascii_)) return true;
    ++unreadable_rows_;
  }
  return false;
}

ReportTable parse_report(std::string_view text) {
  ReportScanner scanner(text);
  ReportTable table;
  table.headers = scanner.headers();
  std::vector<std::string_view> cells;
  while (scanner.next(cells)) table.rows.emplace_back(cells.begin(), cells.end());
  table.unreadable_rows = scanner.unreadable_rows();
  return table;
}

std::optional<std::size_t> timestamp_column(const std::vector<std::string>& headers) {
  constexpr std::string_view prefix = "timestamp";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // Whatever follows the prefix is ignored, so "Timestamp (s)" matches too.
    if (text::to_lower(headers[i]).starts_with(prefix)) return i;
  }
  return std::nullopt;
}

}  // namespace brisel

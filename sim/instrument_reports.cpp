// The two report pages of the application: their counts and their export commands.
#include <array>
#include <charconv>

#include "sim/export_format.h"
#include "sim/instrument.h"
#include "sim/sim_platform.h"

namespace brisel::sim {
namespace {

// The save commands' first parameter: a quoted, non-empty path.
bool has_path(const CommandText& c) { return !c.params.empty() && c.params[0].quoted && !c.params[0].text.empty(); }

std::optional<size_t> parse_index(const Parameter& p) {
  if (p.quoted || p.text.empty()) return std::nullopt;
  size_t v = 0;
  auto [ptr, ec] = std::from_chars(p.text.data(), p.text.data() + p.text.size(), v);
  if (ec != std::errc() || ptr != p.text.data() + p.text.size()) return std::nullopt;
  return v;
}

// A count query takes no parameters; its report is looked up only once the command is well formed.
template <class LookUp>
Answer count_reply(const CommandText& c, LookUp report_of, bool rows) {
  if (!c.params.empty()) return Answer::failed(Status::InputCommandFormatError);
  const std::expected<const Report*, Status> report = report_of();
  if (!report) return Answer::failed(report.error());
  const auto& r = **report;
  return Answer::reply(std::to_string(rows ? r.rows.size() : r.headers.size()));
}

// Starts writing the export of `report` to the path the save command named.
Answer start_export(ExportWriter& exports, const CommandText& c, const Report& report, const ExportLayout& layout) {
  const std::filesystem::path path = platform::path_from_text(c.params[0].text);
  const Status s = exports.start(path, render_export(report, layout, export_format_for(path)));
  return s == Status::NoError ? Answer::done() : Answer::failed(s);
}

}  // namespace

std::expected<const Report*, Status> Instrument::la_report() {
  Page* page = la_page();
  if (!page) return std::unexpected(Status::LaSubWndInvalid);
  if (run_busy_on(*page)) return std::unexpected(Status::DecodeExportNotReady);
  if (!page->current->decode_report) return std::unexpected(Status::DecodeReportInvalid);
  return &*page->current->decode_report;
}

std::expected<const Report*, Status> Instrument::px_report() {
  Page* page = px_page();
  if (!page) return std::unexpected(Status::PxSubWndInvalid);
  if (!page->current->px_report) return std::unexpected(Status::NotSupported);
  return &*page->current->px_report;
}

Answer Instrument::la_row_count(const CommandText& c) {
  return count_reply(
      c, [this] { return la_report(); }, true);
}

Answer Instrument::la_column_count(const CommandText& c) {
  return count_reply(
      c, [this] { return la_report(); }, false);
}

Answer Instrument::px_row_count(const CommandText& c) {
  return count_reply(
      c, [this] { return px_report(); }, true);
}

Answer Instrument::px_column_count(const CommandText& c) {
  return count_reply(
      c, [this] { return px_report(); }, false);
}

Answer Instrument::la_save(const CommandText& c) {
  if (!has_path(c)) return Answer::failed(Status::InputCommandFormatError);
  ExportLayout layout;
  for (size_t i = 1; i < c.params.size(); ++i) {
    const std::string flag = ascii_upper(c.params[i].text);
    if (c.params[i].quoted) return Answer::failed(Status::InputParameterInvalid);
    if (flag == "-NOTS")
      layout.include_timestamp = false;
    else if (flag == "-USESEC")
      layout.timestamp_in_seconds = true;
    else if (flag == "-NOHEADER")
      layout.include_header = false;
    else
      return Answer::failed(Status::InputParameterInvalid);
  }
  const auto report = la_report();
  if (!report) return Answer::failed(report.error());
  return start_export(exports_, c, **report, layout);
}

Answer Instrument::px_save(const CommandText& c) {
  if (!has_path(c)) return Answer::failed(Status::InputCommandFormatError);
  ExportLayout layout;
  std::optional<std::array<size_t, 4>> range;
  bool all = false;
  for (size_t i = 1; i < c.params.size(); ++i) {
    if (c.params[i].quoted) return Answer::failed(Status::InputParameterInvalid);
    const std::string flag = ascii_upper(c.params[i].text);
    if (flag == "-SAVEALL") {
      all = true;
    } else if (flag == "-SAVERANGE") {
      if (i + 4 >= c.params.size()) return Answer::failed(Status::InputCommandFormatError);
      std::array<size_t, 4> v{};
      for (size_t k = 0; k < 4; ++k) {
        const auto n = parse_index(c.params[i + 1 + k]);
        if (!n) return Answer::failed(Status::InputParameterInvalid);
        v[k] = *n;
      }
      range = v;
      i += 4;
    } else if (flag == "-SAVESPLIT" || flag == "-ADVRPT" || flag == "-SPLITDUR") {
      return Answer::failed(Status::UnsupportFeature);
    } else {
      return Answer::failed(Status::InputParameterInvalid);
    }
  }
  if (all && range) return Answer::failed(Status::InputParameterInvalid);

  const auto report = px_report();
  if (!report) return Answer::failed(report.error());
  const Report& r = **report;
  if (range) {
    const auto [first_row, last_row, first_col, last_col] = *range;
    if (first_row > last_row || first_col > last_col) return Answer::failed(Status::InputParameterInvalid);
    if (first_row >= r.rows.size() || first_col >= r.headers.size()) return Answer::failed(Status::RowColIndexInvalid);
    layout.first_row = first_row;
    layout.last_row = last_row;
    if (options_.px_range_drops_last) {
      // The application leaves the last row of a range out; a one-row range keeps its row.
      if (last_row > first_row) layout.last_row = last_row - 1;
    }
    layout.first_column = first_col;
    layout.last_column = last_col;
  }
  return start_export(exports_, c, r, layout);
}

}  // namespace brisel::sim

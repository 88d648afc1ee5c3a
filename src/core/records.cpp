// How users and messages name the two reports.
#include "core/records.h"

namespace brisel {

// Maps each report to a short name, reads that name back by exact, case-sensitive match ("LA"
// gives nullopt), and supplies the longer wording shown in error messages.
std::string_view report_source_name(ReportSource source) {
  return source == ReportSource::Exerciser ? "exerciser" : "la";
}

std::optional<ReportSource> parse_report_source(std::string_view text) {
  if (text == "exerciser") return ReportSource::Exerciser;
  if (text == "la") return ReportSource::La;
  return std::nullopt;
}

std::string_view report_display_name(ReportSource source) {
  return source == ReportSource::Exerciser ? "Exerciser" : "Logic Analyzer decode";
}

}  // namespace brisel

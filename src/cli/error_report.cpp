// The report brisel prints on standard error when a run fails.
#include "cli/error_report.h"

namespace brisel::cli {

std::vector<std::string> carried_causes(const CoreError& error) {
  if (const auto* load = error.as<err::LibraryLoad>()) return {load->source};
  if (const auto* not_utf8 = error.as<err::NotUtf8>()) return {describe(not_utf8->error)};
  return {};
}

std::string error_report(std::optional<std::string_view> context, const CoreError& error) {
  std::vector<std::string> causes;
  if (context) causes.push_back(error.message());
  for (auto& cause : carried_causes(error)) causes.push_back(std::move(cause));
  return failure_report(context ? std::string(*context) : error.message(), causes);
}

std::string error_remarks(const CoreError& error) {
  const auto* unfinished = error.as<err::UnexpectedReply>();
  if (!unfinished || !unfinished->time_limit) return {};
  // The message is the application's failure; the limit that ran out was brisel's --timeout.
  return "# the application did not finish writing the export file within " + render_duration(*unfinished->time_limit) +
         "; raise --timeout\n";
}

std::string failure_report(std::string_view message, const std::vector<std::string>& causes) {
  std::string report = "Error: ";
  report += message;
  report += '\n';
  if (!causes.empty()) {
    report += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      report += "    ";
      if (causes.size() >= 2) report += std::to_string(i) + ": ";
      report += causes[i];
      report += '\n';
    }
  }
  return report;
}

}  // namespace brisel::cli

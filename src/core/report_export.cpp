// Having the application save the whole report to a file the user names.
#include "core/adapter.h"

namespace brisel {

std::expected<std::string, CoreError> report_export_command(ReportSource source, const ExportRequest& request) {
  std::string flags;
  if (source == ReportSource::La) {
    if (!request.include_timestamp) flags += " -NOTS";
    if (request.timestamp_in_seconds) flags += " -USESEC";
    if (!request.include_header) flags += " -NOHEADER";
  } else {
    if (!request.include_timestamp || request.timestamp_in_seconds || !request.include_header) {
      return std::unexpected(CoreError(err::Unsupported{
          "export_report",
          "the Exerciser report has no layout flags; *PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, "
          "-SAVERANGE, -ADVRPT and -SPLITDUR"}));
    }
    flags = " -SAVEALL";
  }
  if (!has_file_extension(request.path)) {
    return std::unexpected(CoreError(err::MissingFileExtension{"the report path", ".csv"}));
  }
  // The user's path goes to the application as given, backslashes included.
  auto quoted = quote_parameter(request.path);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  const std::string_view verb = source == ReportSource::La ? "*LA:DECODEREPORT:SAVE " : "*PX:REPORT:SAVE ";
  return std::string(verb) + *quoted + flags;
}

std::expected<ExportOutcome, CoreError> Adapter::export_report(const ExportRequest& request) {
  auto detected = detect_report(request.source);
  if (!detected) return std::unexpected(std::move(detected.error()));
  const auto [source, rows] = *detected;
  if (rows == 0) return std::unexpected(CoreError(err::NothingToExport{report_display_name(source)}));
  auto command = report_export_command(source, request);
  if (!command) return std::unexpected(std::move(command.error()));
  auto sent = session_.command(*command);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return ExportOutcome{request.path, source, rows};
}

}  // namespace brisel

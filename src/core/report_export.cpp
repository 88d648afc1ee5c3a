// Having the application save the whole report to a file the user names.
#include "core/adapter.h"
#include "core/commands.h"

namespace brisel {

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

// Which report answers, and how many rows and columns it holds.
#include <array>
#include <span>

#include "core/adapter.h"
#include "core/app_types.h"
#include "core/commands.h"

namespace brisel {
namespace {

// Errors that say "this report is not open": detection moves on to the next source.
bool means_report_absent(const CoreError& error) {
  if (error.is<err::PreconditionFailed>()) return true;
  if (const auto* command = error.as<err::Command>()) {
    const StatusKind kind = command->status.kind();
    return kind == StatusKind::NotSupported || kind == StatusKind::DecodeReportInvalid ||
           kind == StatusKind::UnknownError;
  }
  return false;
}

}  // namespace

std::expected<std::pair<ReportSource, std::uint64_t>, CoreError> Adapter::detect_report(
    std::optional<ReportSource> requested) {
  std::array<ReportSource, 2> order{ReportSource::La, ReportSource::Exerciser};
  std::size_t count = 2;
  if (requested) {
    order[0] = *requested;
    count = 1;
  } else if (detects_exerciser_first(session_.app_type_value())) {
    order = {ReportSource::Exerciser, ReportSource::La};
  }

  std::optional<CoreError> remembered;
  for (const ReportSource source : std::span(order.data(), count)) {
    auto reply = session_.command(row_count_command(source));
    if (!reply) {
      if (!means_report_absent(reply.error())) return std::unexpected(std::move(reply.error()));
      remembered = std::move(reply.error());
      continue;
    }
    // A count, zero included, is an answer; a missing or unreadable one ends the search.
    auto rows = parse_count(*reply);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::pair{source, *rows};
  }
  return std::unexpected(std::move(*remembered));
}

std::expected<std::uint64_t, CoreError> Adapter::count_columns(ReportSource source) {
  auto reply = session_.command(column_count_command(source));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_count(*reply);
}

}  // namespace brisel

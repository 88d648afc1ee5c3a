// The status-code table and everything derived from it.
#include "core/status_code.h"

#include <array>
#include <cstddef>

namespace brisel {
namespace {

struct StatusEntry {
  StatusKind kind;
  std::int32_t code;
  std::string_view name;
};

// The one table every conversion derives from, in declared order.
constexpr std::array<StatusEntry, 46> STATUS_TABLE{{
    {StatusKind::NoError, 0, "NoError"},
    {StatusKind::AlreadyOpen, 1, "AlreadyOpen"},
    {StatusKind::ApplicationNotStarted, 2, "ApplicationNotStarted"},
    {StatusKind::FailedToConnect, 3, "FailedToConnect"},
    {StatusKind::ConnectionNotValid, 4, "ConnectionNotValid"},
    {StatusKind::ConnectionLost, 5, "ConnectionLost"},
    {StatusKind::FailedToCommunicate, 6, "FailedToCommunicate"},
    {StatusKind::NoReturnData, 7, "NoReturnData"},
    {StatusKind::InputNullPointer, 8, "InputNullPointer"},
    {StatusKind::DataBufferTooSmall, 9, "DataBufferTooSmall"},
    {StatusKind::SelAppAfterVmOpened, 10, "SelAppAfterVmOpened"},
    {StatusKind::SelAppTypeInvalid, 11, "SelAppTypeInvalid"},
    {StatusKind::PreviousCmdProcessing, 12, "PreviousCmdProcessing"},
    {StatusKind::InputParameterUnknown, 13, "InputParameterUnknown"},
    {StatusKind::InputParameterIncompleted, 14, "InputParameterIncompleted"},
    {StatusKind::Timeout, 15, "Timeout"},
    {StatusKind::NotSupported, 1000, "NotSupported"},
    {StatusKind::IncompleteCommand, 1001, "IncompleteCommand"},
    {StatusKind::SubWndCntExceed, 1003, "SubWndCntExceed"},
    {StatusKind::SubWndInvalid, 1002, "SubWndInvalid"},
    {StatusKind::SwBusy, 1004, "SwBusy"},
    {StatusKind::LaSubWndInvalid, 1005, "LaSubWndInvalid"},
    {StatusKind::PaSubWndInvalid, 1006, "PaSubWndInvalid"},
    {StatusKind::PxSubWndInvalid, 1034, "PxSubWndInvalid"},
    {StatusKind::PxSubWndViewerMode, 1038, "PxSubWndViewerMode"},
    {StatusKind::NotAteMode, 1036, "NotAteMode"},
    {StatusKind::DecodeExportNotReady, 1037, "DecodeExportNotReady"},
    {StatusKind::DecodeReportInvalid, 1007, "DecodeReportInvalid"},
    {StatusKind::TimingReportInvalid, 1008, "TimingReportInvalid"},
    {StatusKind::InputCommandFormatError, 1009, "InputCommandFormatError"},
    {StatusKind::InputFileDirInvalid, 1010, "InputFileDirInvalid"},
    {StatusKind::CaptureAlreadyRunning, 1011, "CaptureAlreadyRunning"},
    {StatusKind::CaptureNotRunning, 1012, "CaptureNotRunning"},
    {StatusKind::RowColIndexInvalid, 1013, "RowColIndexInvalid"},
    {StatusKind::SelectIndexInvalid, 1014, "SelectIndexInvalid"},
    {StatusKind::InputParameterInvalid, 1015, "InputParameterInvalid"},
    {StatusKind::InputSettingFileFormatError, 1016, "InputSettingFileFormatError"},
    {StatusKind::FileAccessError, 1017, "FileAccessError"},
    {StatusKind::TransitionReportInvalid, 1018, "TransitionReportInvalid"},
    {StatusKind::MeasurementReportInvalid, 1019, "MeasurementReportInvalid"},
    {StatusKind::WaveformNotReady, 1024, "WaveformNotReady"},
    {StatusKind::UnsupportFeature, 9995, "UnsupportFeature"},
    {StatusKind::UnfinishedFeature, 9996, "UnfinishedFeature"},
    {StatusKind::UnknownCommandError, 9997, "UnknownCommandError"},
    {StatusKind::UnknownError, 9998, "UnknownError"},
    {StatusKind::DllNotReady, 9999, "DllNotReady"},
}};

// The table is indexed by kind, so its rows must follow the enumeration exactly.
constexpr bool table_follows_enum() {
  for (std::size_t i = 0; i < STATUS_TABLE.size(); ++i) {
    if (static_cast<std::size_t>(STATUS_TABLE[i].kind) != i) return false;
  }
  return static_cast<std::size_t>(StatusKind::Other) == STATUS_TABLE.size();
}
static_assert(table_follows_enum());

const StatusEntry& entry(StatusKind kind) { return STATUS_TABLE[static_cast<std::size_t>(kind)]; }

}  // namespace

StatusCode StatusCode::named(StatusKind kind) {
  // `Other` has no code of its own; keep it meaningful rather than reading past the table.
  if (kind == StatusKind::Other) return StatusCode(StatusKind::Other, 0);
  return StatusCode(kind, entry(kind).code);
}

StatusCode StatusCode::from_code(std::int32_t code) {
  for (const StatusEntry& row : STATUS_TABLE) {
    if (row.code == code) return StatusCode(row.kind, code);
  }
  return StatusCode(StatusKind::Other, code);
}

std::string StatusCode::to_string() const {
  if (kind_ == StatusKind::Other) return "Other(" + std::to_string(code_) + ")";
  return std::string(entry(kind_).name);
}

std::string_view status_name(StatusKind kind) {
  if (kind == StatusKind::Other) return "Other";
  return entry(kind).name;
}

}  // namespace brisel

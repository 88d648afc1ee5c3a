// The status codes of the client library and the application: one table of codes and names,
// shared by the core and the stand-in. Header-only, so that the stand-in does not link the core.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brisel::common {

struct StatusRow {
  std::int32_t code;
  std::string_view name;
};

/// Every named code in its declared order, which is not numeric order: the core's status kinds
/// follow this order row for row.
inline constexpr std::array<StatusRow, 46> STATUS_CODES{{
    {0, "NoError"},
    {1, "AlreadyOpen"},
    {2, "ApplicationNotStarted"},
    {3, "FailedToConnect"},
    {4, "ConnectionNotValid"},
    {5, "ConnectionLost"},
    {6, "FailedToCommunicate"},
    {7, "NoReturnData"},
    {8, "InputNullPointer"},
    {9, "DataBufferTooSmall"},
    {10, "SelAppAfterVmOpened"},
    {11, "SelAppTypeInvalid"},
    {12, "PreviousCmdProcessing"},
    {13, "InputParameterUnknown"},
    {14, "InputParameterIncompleted"},
    {15, "Timeout"},
    {1000, "NotSupported"},
    {1001, "IncompleteCommand"},
    {1003, "SubWndCntExceed"},
    {1002, "SubWndInvalid"},
    {1004, "SwBusy"},
    {1005, "LaSubWndInvalid"},
    {1006, "PaSubWndInvalid"},
    {1034, "PxSubWndInvalid"},
    {1038, "PxSubWndViewerMode"},
    {1036, "NotAteMode"},
    {1037, "DecodeExportNotReady"},
    {1007, "DecodeReportInvalid"},
    {1008, "TimingReportInvalid"},
    {1009, "InputCommandFormatError"},
    {1010, "InputFileDirInvalid"},
    {1011, "CaptureAlreadyRunning"},
    {1012, "CaptureNotRunning"},
    {1013, "RowColIndexInvalid"},
    {1014, "SelectIndexInvalid"},
    {1015, "InputParameterInvalid"},
    {1016, "InputSettingFileFormatError"},
    {1017, "FileAccessError"},
    {1018, "TransitionReportInvalid"},
    {1019, "MeasurementReportInvalid"},
    {1024, "WaveformNotReady"},
    {9995, "UnsupportFeature"},
    {9996, "UnfinishedFeature"},
    {9997, "UnknownCommandError"},
    {9998, "UnknownError"},
    {9999, "DllNotReady"},
}};

/// The row of a code; null for a code without a name.
constexpr const StatusRow* find_status(std::int32_t code) {
  for (const StatusRow& row : STATUS_CODES) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

/// The code of a name, for tables written with names. Only a name of the table gives a
/// constant: a misspelt one does not compile where a constant is needed.
constexpr std::int32_t status_code(std::string_view name) {
  for (const StatusRow& row : STATUS_CODES) {
    if (row.name == name) return row.code;
  }
  throw "no status code of that name";
}

namespace detail {
constexpr bool codes_and_names_unique() {
  for (std::size_t i = 0; i < STATUS_CODES.size(); ++i) {
    for (std::size_t j = i + 1; j < STATUS_CODES.size(); ++j) {
      if (STATUS_CODES[i].code == STATUS_CODES[j].code || STATUS_CODES[i].name == STATUS_CODES[j].name) return false;
    }
  }
  return true;
}
}  // namespace detail

static_assert(detail::codes_and_names_unique(), "each code has one name and each name one code");

}  // namespace brisel::common

// The application's status codes that the stand-in answers with in its result frames.
#pragma once

#include <cstdint>

namespace brisel::sim {

enum class Status : std::int32_t {
  NoError = 0,
  NotSupported = 1000,
  SubWndInvalid = 1002,
  SubWndCntExceed = 1003,
  SwBusy = 1004,
  LaSubWndInvalid = 1005,
  PxSubWndInvalid = 1034,
  DecodeExportNotReady = 1037,
  DecodeReportInvalid = 1007,
  InputCommandFormatError = 1009,
  InputFileDirInvalid = 1010,
  CaptureAlreadyRunning = 1011,
  CaptureNotRunning = 1012,
  RowColIndexInvalid = 1013,
  InputParameterInvalid = 1015,
  InputSettingFileFormatError = 1016,
  FileAccessError = 1017,
  WaveformNotReady = 1024,
  UnsupportFeature = 9995,
  UnknownCommandError = 9997,
  UnknownError = 9998,
};

constexpr std::int32_t code(Status s) { return static_cast<std::int32_t>(s); }

/// Result values of a result frame, as the client library reads them.
inline constexpr std::int32_t RESULT_NO_REPLY = 0;
inline constexpr std::int32_t RESULT_REPLY = 1;
inline constexpr std::int32_t RESULT_FAILED = 2;

}  // namespace brisel::sim

namespace brisel::sim {
/// The code's name as the client's status table spells it ("SwBusy").
const char* status_name(Status s);
}  // namespace brisel::sim

// Names of the status codes the stand-in answers with, for its console log.
#include "sim/status_codes.h"

namespace brisel::sim {

const char* status_name(Status s) {
  switch (s) {
    case Status::NoError: return "NoError";
    case Status::NotSupported: return "NotSupported";
    case Status::SubWndInvalid: return "SubWndInvalid";
    case Status::SubWndCntExceed: return "SubWndCntExceed";
    case Status::SwBusy: return "SwBusy";
    case Status::LaSubWndInvalid: return "LaSubWndInvalid";
    case Status::PxSubWndInvalid: return "PxSubWndInvalid";
    case Status::DecodeExportNotReady: return "DecodeExportNotReady";
    case Status::DecodeReportInvalid: return "DecodeReportInvalid";
    case Status::InputCommandFormatError: return "InputCommandFormatError";
    case Status::InputFileDirInvalid: return "InputFileDirInvalid";
    case Status::CaptureAlreadyRunning: return "CaptureAlreadyRunning";
    case Status::CaptureNotRunning: return "CaptureNotRunning";
    case Status::RowColIndexInvalid: return "RowColIndexInvalid";
    case Status::InputParameterInvalid: return "InputParameterInvalid";
    case Status::InputSettingFileFormatError: return "InputSettingFileFormatError";
    case Status::FileAccessError: return "FileAccessError";
    case Status::WaveformNotReady: return "WaveformNotReady";
    case Status::UnsupportFeature: return "UnsupportFeature";
    case Status::UnknownCommandError: return "UnknownCommandError";
    case Status::UnknownError: return "UnknownError";
  }
  return "Other";
}

}  // namespace brisel::sim

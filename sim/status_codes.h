// The application's status codes that the stand-in answers with in its result frames. Their
// codes and names come from the one shared table; this is only the stand-in's choice of them.
#pragma once

#include <cstdint>

#include "brisel/brisel.h"
#include "common/status_table.h"

namespace brisel::sim {

// Each enumerator takes the code the table gives its own name, so a name the table lacks fails
// to compile.
#define BRISEL_SIM_STATUS(name) name = common::status_code(#name)
enum class Status : std::int32_t {
  BRISEL_SIM_STATUS(NoError),
  BRISEL_SIM_STATUS(NotSupported),
  BRISEL_SIM_STATUS(SubWndInvalid),
  BRISEL_SIM_STATUS(SubWndCntExceed),
  BRISEL_SIM_STATUS(SwBusy),
  BRISEL_SIM_STATUS(LaSubWndInvalid),
  BRISEL_SIM_STATUS(PxSubWndInvalid),
  BRISEL_SIM_STATUS(DecodeExportNotReady),
  BRISEL_SIM_STATUS(DecodeReportInvalid),
  BRISEL_SIM_STATUS(InputCommandFormatError),
  BRISEL_SIM_STATUS(InputFileDirInvalid),
  BRISEL_SIM_STATUS(CaptureAlreadyRunning),
  BRISEL_SIM_STATUS(CaptureNotRunning),
  BRISEL_SIM_STATUS(RowColIndexInvalid),
  BRISEL_SIM_STATUS(InputParameterInvalid),
  BRISEL_SIM_STATUS(InputSettingFileFormatError),
  BRISEL_SIM_STATUS(FileAccessError),
  BRISEL_SIM_STATUS(WaveformNotReady),
  BRISEL_SIM_STATUS(UnsupportFeature),
  BRISEL_SIM_STATUS(UnknownCommandError),
  BRISEL_SIM_STATUS(UnknownError),
};
#undef BRISEL_SIM_STATUS

constexpr std::int32_t code(Status s) { return static_cast<std::int32_t>(s); }

/// The code's name as the status table spells it ("SwBusy").
const char* status_name(Status s);

}  // namespace brisel::sim

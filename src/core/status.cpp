// The command and open rules.
#include "core/status.h"

#include "core/app_types.h"

namespace brisel {

// Turns a failed client-library status into the core's error by switching on its kind. open_error
// settles two kinds itself and hands the rest to command_error, so a change to the command rule
// also reaches failed opens.
CoreError command_error(StatusCode status) {
  switch (status.kind()) {
    case StatusKind::ApplicationNotStarted:
      // No application type reaches this function, so the server cannot be named here as
      // open_error does.
      return err::UnspecifiedFailure{};
    case StatusKind::FailedToCommunicate:
    case StatusKind::PreviousCmdProcessing:
    case StatusKind::SwBusy:
    case StatusKind::DecodeExportNotReady:
    case StatusKind::WaveformNotReady:
    case StatusKind::DllNotReady:
      // A FailedToCommunicate from viWrite arrives here only after Session::command has used up
      // its send attempts.
      return err::Busy{status};
    case StatusKind::SubWndCntExceed:
      return err::PageLimitReached{};
    case StatusKind::SubWndInvalid:
      return err::PreconditionFailed{"any"};
    case StatusKind::LaSubWndInvalid:
      return err::PreconditionFailed{"LA"};
    case StatusKind::PaSubWndInvalid:
      return err::PreconditionFailed{"PA"};
    case StatusKind::PxSubWndInvalid:
      return err::PreconditionFailed{"PX"};
    default:
      // Unlisted kinds, Other included, keep their status, so the raw code survives.
      return err::Command{status};
  }
}

CoreError open_error(StatusCode status, std::int32_t app_type_value) {
  switch (status.kind()) {
    case StatusKind::ApplicationNotStarted:
      return err::ApplicationNotStarted{server_name_for(app_type_value)};
    // Left to command_error, this kind would become a general Command error.
    case StatusKind::FailedToConnect:
      return err::FailedToConnect{status};
    default:
      return command_error(status);
  }
}

}  // namespace brisel

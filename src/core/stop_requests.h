// Requests from outside to stop the program (SIGINT and SIGTERM; Ctrl-C and Ctrl-Break on
// Windows), caught so that the program ends its work at a safe point: no temporary export file
// is left behind and the session is closed.
#pragma once

#include <functional>

namespace brisel::platform {

enum class StopRequest { None, Interrupt, Terminate };

/// From now on the first stop request no longer ends the process: it is recorded, and
/// `on_first` (when given) is called once for it, on a thread of its own, never in a signal
/// handler. A second request ends the process at once, as it would have without this. Call
/// once, early.
void catch_stop_requests(std::function<void(StopRequest)> on_first = {});

/// The first stop request so far, or None.
StopRequest stop_request();

}  // namespace brisel::platform

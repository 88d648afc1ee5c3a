// Stop requests on Windows: Ctrl-C and Ctrl-Break, caught by a console control handler, which
// the system calls on a thread of its own.
#include <windows.h>

#include <atomic>
#include <utility>

#include "core/stop_requests.h"

namespace brisel::platform {
namespace {

std::atomic<StopRequest> g_request{StopRequest::None};
std::function<void(StopRequest)>* g_on_first = nullptr;  // set once, before the handler

BOOL WINAPI on_console_event(DWORD event) {
  StopRequest request = StopRequest::None;
  if (event == CTRL_C_EVENT) {
    request = StopRequest::Interrupt;
  } else if (event == CTRL_BREAK_EVENT) {
    request = StopRequest::Terminate;
  } else {
    return FALSE;  // closing the console, logging off: the system's own handling
  }
  StopRequest none = StopRequest::None;
  // Asked again while stopping: the default handler ends the process at once.
  if (!g_request.compare_exchange_strong(none, request)) return FALSE;
  if (g_on_first && *g_on_first) (*g_on_first)(request);
  return TRUE;
}

}  // namespace

void catch_stop_requests(std::function<void(StopRequest)> on_first) {
  // Kept for the life of the process: the handler may run at any time until it ends.
  g_on_first = new std::function<void(StopRequest)>(std::move(on_first));
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequest stop_request() { return g_request.load(); }

}  // namespace brisel::platform

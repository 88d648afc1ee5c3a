// Stop requests on POSIX: SIGINT and SIGTERM, recorded by a handler and told to the program on
// a thread of its own through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include "core/stop_requests.h"

namespace brisel::platform {
namespace {

std::atomic<StopRequest> g_request{StopRequest::None};
static_assert(std::atomic<StopRequest>::is_always_lock_free, "read in a signal handler");
// Written by the handler, read by the thread that tells the program; -1 without one.
std::atomic<int> g_wake_write{-1};

extern "C" void on_stop_signal(int signal_number) {
  StopRequest none = StopRequest::None;
  const StopRequest request = signal_number == SIGINT ? StopRequest::Interrupt : StopRequest::Terminate;
  if (!g_request.compare_exchange_strong(none, request)) {
    // Asked again while stopping: end at once, as without the handler.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  if (const int wake = g_wake_write.load(); wake >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &byte, 1);
    errno = saved;
  }
}

}  // namespace

void catch_stop_requests(std::function<void(StopRequest)> on_first) {
  if (on_first) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) == 0) {
      g_wake_write = wake[1];
      std::thread([read_end = wake[0], on_first = std::move(on_first)] {
        char byte = 0;
        while (::read(read_end, &byte, 1) < 0 && errno == EINTR) {
        }
        on_first(g_request.load());
      }).detach();
    }
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on: every wait of the program already ends by itself.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

StopRequest stop_request() { return g_request.load(); }

}  // namespace brisel::platform

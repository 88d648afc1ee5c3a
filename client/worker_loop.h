// The part of the worker both platforms share: the client's event loop, its end on request,
// and the bookkeeping of callers. Only starting and stopping the thread is the platform's own.
#pragma once

namespace brisel::client::loop {

/// What the platform's worker does at moments of the run; each may be null.
struct RunHooks {
  /// Once the worker's own application object exists (`own_application`) or, beside a host's,
  /// once the loop does; before the client is made.
  void (*started)(bool own_application) = nullptr;
  /// Once the loop runs: its first turn has been taken, and the client has just been published.
  void (*loop_running)() = nullptr;
  /// Once the loop has ended, while the withdrawn client waits for callers still inside an
  /// export: on each look at them.
  void (*awaiting_callers)() = nullptr;
};

/// Runs the client's event loop on the calling thread until request_quit() or, beside a host's
/// application, until that application quits; makes its own application object named `app_name`
/// when the process has none. Returns once nothing of the client is left (at process exit the
/// application object and client are kept: Qt's own state may be going).
void run(char* app_name, const RunHooks& hooks);

/// Withdraws the published client and ends the loop, even one that has not started yet.
void request_quit();

/// The platform's own step on each use of the client by a caller (see published_client()).
void note_client_use();

}  // namespace brisel::client::loop

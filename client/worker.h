// The library's worker thread: it owns the client object and runs the Qt event loop for it.
#pragma once

class BriselLocalClient;

namespace brisel::client {

/// The client once the worker has published it; null before that and after unloading begins.
BriselLocalClient* published_client();
/// True on the worker thread, where hand-offs run directly.
bool on_worker_thread();

/// Starts the worker. Loading waits only until the worker has made its application object
/// and restored the host's C locale, which that object's constructor changes.
void start_worker();
/// Ends the worker when the library is unloaded from a running process: withdraws the client,
/// ends the worker's event loop and waits until the thread has finished.
void stop_worker();
/// At process exit nothing is torn down (Qt's own globals may already be gone); the client
/// is only withdrawn so that late calls and late bytes find it missing.
void note_process_exit();
/// True once the process has begun to exit.
bool process_exiting();

}  // namespace brisel::client

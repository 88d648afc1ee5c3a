// The library's worker thread: it owns the client object and runs the Qt event loop for it.
#pragma once

class BriselLocalClient;

namespace brisel::client {

/// The client once the worker has published it; null before that and after unloading begins.
/// Only for a check on the worker itself: a caller's thread holds the client through ClientUse.
BriselLocalClient* published_client();

/// A caller inside an export. The worker withdraws the client when its loop ends, but destroys
/// it only once no ClientUse holds it, so a caller that has read the pointer may go on using it.
class ClientUse {
 public:
  /// Counts the caller in, then reads the published client (null when there is none).
  ClientUse();
  ~ClientUse();
  ClientUse(const ClientUse&) = delete;
  ClientUse& operator=(const ClientUse&) = delete;

  BriselLocalClient* get() const { return client_; }

 private:
  BriselLocalClient* client_;
};
/// How many callers are inside an export now (ClientUse objects alive); for tests.
int callers_inside();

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

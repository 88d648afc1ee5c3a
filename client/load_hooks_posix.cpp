// The library's load and unload hooks on POSIX: a constructor and a destructor function.
#include "client/worker.h"

// The load hook starts the worker and notes when the process begins to exit. The unload hook
// serves dlclose and process exit alike: at exit Qt's own globals may already be destroyed,
// so only a dlclose in a running process ends the worker.
//
// The exit handler is registered against this library's own handle: at exit it runs before
// the unload hook, while on dlclose it runs only after it (and is then forgotten, so nothing
// of ours is called once the library is gone). Plain atexit() does not promise the latter
// everywhere (ThreadSanitizer's interceptor registers it for the whole process).
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);
extern "C" void* __dso_handle;

static void brisel_process_exiting(void*) { brisel::client::note_process_exit(); }

__attribute__((constructor)) static void brisel_library_loaded() {
  __cxa_atexit(brisel_process_exiting, nullptr, &__dso_handle);
  brisel::client::start_worker();
}

__attribute__((destructor)) static void brisel_library_unloading() {
  if (brisel::client::process_exiting()) return;
  brisel::client::stop_worker();
}

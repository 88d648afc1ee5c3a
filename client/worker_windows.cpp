// The worker thread's life on Windows: created suspended and resumed by the load notification,
// ended by the unload notification, left alone at process exit.
//
// The unload notification runs under the loader lock. A thread needs that lock to start (the
// loader tells other libraries about it), and so may anything Qt and the system do while the
// worker starts up (resolving a function, loading a library, making the loop's window). The
// unloading thread can wait for neither, so the worker holds the loader lock itself from its
// first step of ours until its loop runs: unloading then finds it either not begun (stopped
// before it runs our code) or in its loop, which ends on a posted quit.
#include <windows.h>

#include <atomic>

#include "client/worker.h"
#include "client/worker_loop.h"

extern "C" LONG NTAPI LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
extern "C" LONG NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);

namespace brisel::client {
namespace {

enum WorkerState : int {
  NOT_STARTED,  // created, not yet running our code
  RUNNING,      // in our code; the unload notification waits for DONE
  DONE,         // nothing of ours runs on it any more
  CANCELLED,    // unloading came first: the thread is stopped before it runs our code
};

// Every global is initialised at compile time: the load notification may come before this
// file's dynamic initialisers would run.
constinit std::atomic<DWORD> g_worker_id{0};
constinit HANDLE g_worker = nullptr;  // touched only by the load and unload notifications
constinit std::atomic<int> g_state{NOT_STARTED};
// The worker's hold on the loader lock while it starts up; 0 once let go.
constinit ULONG_PTR g_loader_lock_cookie = 0;

// The application object's first argument: the library's file name.
constinit char g_app_name[] = "Brisel64.dll";

void release_loader_lock() {
  if (g_loader_lock_cookie == 0) return;
  LdrUnlockLoaderLock(0, g_loader_lock_cookie);
  g_loader_lock_cookie = 0;
}

DWORD WINAPI run_worker(void*) {
  // While unloading holds the lock this waits, still NOT_STARTED, and is stopped there.
  ULONG_PTR cookie = 0;
  const bool locked = LdrLockLoaderLock(0, nullptr, &cookie) >= 0;
  int expected = NOT_STARTED;
  if (!g_state.compare_exchange_strong(expected, RUNNING)) {
    if (locked) LdrUnlockLoaderLock(0, cookie);
    return 0;
  }
  if (locked) g_loader_lock_cookie = cookie;
  loop::run(g_app_name, {.loop_running = release_loader_lock});
  release_loader_lock();  // the loop never ran
  // Last: once this is seen, the library may be gone.
  g_state.store(DONE);
  return 0;
}

}  // namespace

namespace loop {

void note_client_use() {}

}  // namespace loop

bool on_worker_thread() { return g_worker_id.load() == ::GetCurrentThreadId(); }

void start_worker() {
  // Loading does not wait for the worker: it cannot start running while the loader holds its lock.
  DWORD id = 0;
  g_worker = ::CreateThread(nullptr, 0, run_worker, nullptr, CREATE_SUSPENDED, &id);
  if (g_worker == nullptr) return;  // every export then answers as not ready
  g_worker_id.store(id);
  ::ResumeThread(g_worker);
}

void stop_worker() {
  loop::request_quit();
  if (g_worker == nullptr) return;
  int expected = NOT_STARTED;
  if (g_state.compare_exchange_strong(expected, CANCELLED)) {
    // Still waiting for the loader lock, in the loader or at our first step; it holds nothing
    // else and will run none of our code.
    ::TerminateThread(g_worker, 0);
  } else {
    while (g_state.load() != DONE) ::Sleep(1);
  }
  ::CloseHandle(g_worker);
  g_worker = nullptr;
}

}  // namespace brisel::client

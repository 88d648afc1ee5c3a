// The worker thread's life on POSIX: started by the load hook, which waits until the thread has
// made its application object; ended and joined by the unload hook; left alone at process exit.
#include <pthread.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "client/worker.h"
#include "client/worker_loop.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);
extern "C" void* __dso_handle;

namespace brisel::client {
namespace {

// Every global is initialised at compile time: the load hook may run before this file's
// dynamic initialisers would.
// The worker's identity as a plain value: a thread_local here would live in dynamic TLS, which
// LeakSanitizer's exit-time scan of a dlopen'ed library cannot walk.
constinit std::atomic<bool> g_worker_known{false};
constinit std::atomic<pthread_t> g_worker_thread{};
constinit std::thread* g_worker = nullptr;  // touched only by the load and unload hooks
constinit std::atomic<bool> g_exit_handler_armed_in_use{false};

// The application object's first argument: the library's file name.
constinit char g_app_name[] = "libBrisel64.so";

void process_exit_handler(void*) { note_process_exit(); }

/// What the load hook waits for: the worker has made its application object and put the
/// host's C locale back, which the object's constructor sets from the environment.
struct StartUp {
  std::string host_locale;
  std::mutex mutex;
  std::condition_variable settled;
  bool done = false;

  void report() {
    std::lock_guard lock(mutex);
    done = true;
    settled.notify_all();
  }
};

// The start-up the load hook waits for; reported once, and gone when the load hook returns.
constinit StartUp* g_start_up = nullptr;

void started(bool own_application) {
  if (own_application) std::setlocale(LC_ALL, g_start_up->host_locale.c_str());
  g_start_up->report();  // the load hook returns now
}

void run_worker() {
  g_worker_thread.store(::pthread_self());
  g_worker_known.store(true);
  ::pthread_setname_np(::pthread_self(), "brisel-worker");
  loop::run(g_app_name, {.started = started});
}

}  // namespace

namespace loop {

void note_client_use() {
  // A library linked at start-up is loaded before the C library registers its own exit-time
  // unloading, so the exit handler registered at load runs only after the unload hook, too
  // late. Registered again on first use, from a running program, it runs before that hook.
  if (!g_exit_handler_armed_in_use.load(std::memory_order_relaxed) && !g_exit_handler_armed_in_use.exchange(true)) {
    __cxa_atexit(process_exit_handler, nullptr, &__dso_handle);
  }
}

}  // namespace loop

bool on_worker_thread() {
  return g_worker_known.load() && ::pthread_equal(g_worker_thread.load(), ::pthread_self()) != 0;
}

void start_worker() {
  // setlocale is not safe to call while other threads read the locale, so the host's locale
  // is put back before the host goes on from loading the library, not at some later moment.
  StartUp start_up;
  const char* host_locale = std::setlocale(LC_ALL, nullptr);
  start_up.host_locale = host_locale ? host_locale : "C";
  g_start_up = &start_up;
  g_worker = new std::thread(run_worker);
  std::unique_lock lock(start_up.mutex);
  start_up.settled.wait(lock, [&start_up] { return start_up.done; });
  g_start_up = nullptr;
}

void stop_worker() {
  loop::request_quit();
  if (g_worker) {
    g_worker->join();
    delete g_worker;
    g_worker = nullptr;
  }
}

}  // namespace brisel::client

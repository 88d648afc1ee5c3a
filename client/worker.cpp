// The worker thread's life: start on load, end on unload, left alone at process exit.
#include "client/worker.h"

#include "client/brisel_local_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);
extern "C" void* __dso_handle;

namespace brisel::client {
namespace {

// Every global is initialised at compile time: the load hook may run before this file's
// dynamic initialisers would.
constinit std::atomic<BriselLocalClient*> g_client{nullptr};
// The worker's identity as a plain value: a thread_local here would live in dynamic TLS, which
// LeakSanitizer's exit-time scan of a dlopen'ed library cannot walk.
constinit std::atomic<bool> g_worker_known{false};
constinit std::atomic<pthread_t> g_worker_thread{};
constinit std::thread* g_worker = nullptr;     // touched only by the load and unload hooks
constinit std::atomic<bool> g_running{false};  // the worker runs an application object of its own
constinit std::atomic<bool> g_process_exiting{false};
constinit std::atomic<bool> g_exit_handler_armed_in_use{false};
// Callers inside an export that may hold the client (see ClientUse).
constinit std::atomic<int> g_callers{0};

// What stop_worker() needs to end the loop, published by the worker under g_stop_mutex.
constinit std::mutex g_stop_mutex;
constinit bool g_stop_requested = false;
constinit QObject* g_quit_target = nullptr;

// The application object's arguments: the library's file name, alive as long as the object.
constinit int g_argc = 1;
constinit char g_arg0[] = "libBrisel64.so";
constinit char* g_argv[] = {g_arg0, nullptr};

void process_exit_handler(void*) { note_process_exit(); }

/// Withdraws the client and waits until no caller holds it any longer. Every wait of the
/// client ends at once from now on, so callers leave within moments; the client's own time
/// limits would hold them longer, and its hand-offs can no longer reach this thread.
void retire(BriselLocalClient* client) {
  g_client.store(nullptr);
  client->withdraw();
  while (g_callers.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/// Makes `target` the object whose quit ends the worker; false when unloading has already begun.
bool arm_quit(QObject* target) {
  std::lock_guard lock(g_stop_mutex);
  if (g_stop_requested) return false;
  g_quit_target = target;
  return true;
}

void disarm_quit() {
  std::lock_guard lock(g_stop_mutex);
  g_quit_target = nullptr;
}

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

void run_own_application(StartUp& start_up) {
  g_running = true;
  auto* app = new QCoreApplication(g_argc, g_argv);
  std::setlocale(LC_ALL, start_up.host_locale.c_str());
  start_up.report();  // the load hook returns now; `start_up` is gone
  auto* client = new BriselLocalClient();
  g_client.store(client);
  if (arm_quit(app)) QCoreApplication::exec();
  disarm_quit();
  g_client.store(nullptr);
  // At process exit Qt's own globals are being torn down, which can end the loop; destroying
  // the application object then touches freed state, so the exiting process keeps both.
  if (g_process_exiting.load()) return;
  retire(client);
  delete client;
  delete app;
}

// The host's application object lives on another thread, so the client cannot be its child;
// it lives exactly as long as this loop instead.
void run_beside_host_application() {
  QEventLoop loop;
  auto* client = new BriselLocalClient();
  g_client.store(client);
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
  if (arm_quit(&loop)) loop.exec();
  disarm_quit();
  retire(client);
  delete client;
}

void run_worker(StartUp* start_up) {
  g_worker_thread.store(::pthread_self());
  g_worker_known.store(true);
  ::pthread_setname_np(::pthread_self(), "brisel-worker");
  if (QCoreApplication::instance() == nullptr) {
    run_own_application(*start_up);
  } else {
    start_up->report();
    run_beside_host_application();
  }
  g_running = false;
}

}  // namespace

BriselLocalClient* published_client() {
  // A library linked at start-up is loaded before the C library registers its own exit-time
  // unloading, so the exit handler registered at load runs only after the unload hook, too
  // late. Registered again on first use, from a running program, it runs before that hook.
  if (!g_exit_handler_armed_in_use.load(std::memory_order_relaxed) && !g_exit_handler_armed_in_use.exchange(true)) {
    __cxa_atexit(process_exit_handler, nullptr, &__dso_handle);
  }
  return g_client.load();
}

ClientUse::ClientUse() {
  // Counted in before the pointer is read: a worker that withdraws the pointer afterwards
  // then sees this caller and waits for it.
  g_callers.fetch_add(1);
  client_ = published_client();
}

ClientUse::~ClientUse() { g_callers.fetch_sub(1); }

bool on_worker_thread() {
  return g_worker_known.load() && ::pthread_equal(g_worker_thread.load(), ::pthread_self()) != 0;
}

bool process_exiting() { return g_process_exiting.load(); }

void start_worker() {
  // setlocale is not safe to call while other threads read the locale, so the host's locale
  // is put back before the host goes on from loading the library, not at some later moment.
  StartUp start_up;
  const char* host_locale = std::setlocale(LC_ALL, nullptr);
  start_up.host_locale = host_locale ? host_locale : "C";
  g_worker = new std::thread(run_worker, &start_up);
  std::unique_lock lock(start_up.mutex);
  start_up.settled.wait(lock, [&start_up] { return start_up.done; });
}

void stop_worker() {
  g_client.store(nullptr);
  {
    std::lock_guard lock(g_stop_mutex);
    g_stop_requested = true;
    // A posted quit is taken up by the loop even if it has not started yet.
    if (g_quit_target) QMetaObject::invokeMethod(g_quit_target, "quit", Qt::QueuedConnection);
  }
  if (g_worker) {
    g_worker->join();
    delete g_worker;
    g_worker = nullptr;
  }
}

void note_process_exit() {
  g_process_exiting = true;
  g_client.store(nullptr);
}

}  // namespace brisel::client

// The worker thread's life on Windows: created suspended and resumed by the load notification,
// ended by the unload notification, left alone at process exit.
//
// The unload notification runs under the loader lock. A thread needs that lock to start (the
// loader tells other libraries about it) and to end, so the unloading thread can neither wait
// for the worker's end nor for a worker that has not begun: it waits for a state the worker
// sets as its last act of ours, and a worker that never began is stopped before it does.
#include <windows.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/brisel_local_client.h"
#include "client/worker.h"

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
constinit std::atomic<BriselLocalClient*> g_client{nullptr};
constinit std::atomic<DWORD> g_worker_id{0};
constinit HANDLE g_worker = nullptr;  // touched only by the load and unload notifications
constinit std::atomic<int> g_state{NOT_STARTED};
constinit std::atomic<bool> g_process_exiting{false};
// Callers inside an export that may hold the client (see ClientUse).
constinit std::atomic<int> g_callers{0};

// What stop_worker() needs to end the loop, published by the worker under g_stop_lock.
constinit SRWLOCK g_stop_lock = SRWLOCK_INIT;
constinit bool g_stop_requested = false;
constinit QObject* g_quit_target = nullptr;

// The application object's arguments: the library's file name, alive as long as the object.
constinit int g_argc = 1;
constinit char g_arg0[] = "Brisel64.dll";
constinit char* g_argv[] = {g_arg0, nullptr};

/// Withdraws the client and waits until no caller holds it any longer. Every wait of the
/// client ends at once from now on, so callers leave within moments.
void retire(BriselLocalClient* client) {
  g_client.store(nullptr);
  client->withdraw();
  while (g_callers.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/// Makes `target` the object whose quit ends the worker; false when unloading has already begun.
bool arm_quit(QObject* target) {
  AcquireSRWLockExclusive(&g_stop_lock);
  const bool armed = !g_stop_requested;
  if (armed) g_quit_target = target;
  ReleaseSRWLockExclusive(&g_stop_lock);
  return armed;
}

void disarm_quit() {
  AcquireSRWLockExclusive(&g_stop_lock);
  g_quit_target = nullptr;
  ReleaseSRWLockExclusive(&g_stop_lock);
}

void run_own_application() {
  auto* app = new QCoreApplication(g_argc, g_argv);
  auto* client = new BriselLocalClient();
  g_client.store(client);
  if (arm_quit(app)) QCoreApplication::exec();
  disarm_quit();
  g_client.store(nullptr);
  // At process exit the loop may end because Qt's own state is going; that state is left alone.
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

DWORD WINAPI run_worker(void*) {
  int expected = NOT_STARTED;
  if (!g_state.compare_exchange_strong(expected, RUNNING)) return 0;
  if (QCoreApplication::instance() == nullptr) {
    run_own_application();
  } else {
    run_beside_host_application();
  }
  // Last: once this is seen, the library may be gone.
  g_state.store(DONE);
  return 0;
}

}  // namespace

BriselLocalClient* published_client() { return g_client.load(); }

ClientUse::ClientUse() {
  // Counted in before the pointer is read: a worker that withdraws the pointer afterwards
  // then sees this caller and waits for it.
  g_callers.fetch_add(1);
  client_ = published_client();
}

ClientUse::~ClientUse() { g_callers.fetch_sub(1); }

bool on_worker_thread() { return g_worker_id.load() == ::GetCurrentThreadId(); }

bool process_exiting() { return g_process_exiting.load(); }

void start_worker() {
  // Loading does not wait for the worker: it cannot start running while the loader holds its lock.
  DWORD id = 0;
  g_worker = ::CreateThread(nullptr, 0, run_worker, nullptr, CREATE_SUSPENDED, &id);
  if (g_worker == nullptr) return;  // every export then answers as not ready
  g_worker_id.store(id);
  ::ResumeThread(g_worker);
}

void stop_worker() {
  g_client.store(nullptr);
  if (g_worker == nullptr) return;
  int expected = NOT_STARTED;
  if (g_state.compare_exchange_strong(expected, CANCELLED)) {
    // Still waiting inside the loader to begin; it holds nothing and will run none of our code.
    ::TerminateThread(g_worker, 0);
  } else {
    AcquireSRWLockExclusive(&g_stop_lock);
    g_stop_requested = true;
    // A posted quit is taken up by the loop even if it has not started yet.
    if (g_quit_target) QMetaObject::invokeMethod(g_quit_target, "quit", Qt::QueuedConnection);
    ReleaseSRWLockExclusive(&g_stop_lock);
    while (g_state.load() != DONE) ::Sleep(1);
  }
  ::CloseHandle(g_worker);
  g_worker = nullptr;
}

void note_process_exit() {
  g_process_exiting = true;
  g_client.store(nullptr);
}

}  // namespace brisel::client

// The client's event loop on the worker thread, the same on every platform.
#include "client/worker_loop.h"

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

using loop::RunHooks;

// Every global is initialised at compile time: the load hook may run before this file's
// dynamic initialisers would.
constinit std::atomic<BriselLocalClient*> g_client{nullptr};
constinit std::atomic<bool> g_process_exiting{false};
// Callers inside an export that may hold the client (see ClientUse).
constinit std::atomic<int> g_callers{0};

// What request_quit() needs to end the loop, published by the worker under g_stop_lock. A
// spin lock, held for a store or a post: a std::mutex is not constant-initialised everywhere.
constinit std::atomic_flag g_stop_lock;
constinit bool g_stop_requested = false;
constinit QObject* g_quit_target = nullptr;

class StopLock {
 public:
  StopLock() {
    while (g_stop_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~StopLock() { g_stop_lock.clear(std::memory_order_release); }
  StopLock(const StopLock&) = delete;
  StopLock& operator=(const StopLock&) = delete;
};

// The application object's arguments, alive as long as the object.
constinit int g_argc = 1;
constinit char* g_argv[] = {nullptr, nullptr};

/// Withdraws the client and waits until no caller holds it any longer. Every wait of the
/// client ends at once from now on, so callers leave within moments; the client's own time
/// limits would hold them longer, and its hand-offs can no longer reach this thread.
void retire(BriselLocalClient* client, const RunHooks& hooks) {
  g_client.store(nullptr);
  client->withdraw();
  while (g_callers.load() != 0) {
    if (hooks.awaiting_callers) hooks.awaiting_callers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

/// Makes `target` the object whose quit ends the worker; false when unloading has already begun.
bool arm_quit(QObject* target) {
  const StopLock lock;
  if (g_stop_requested) return false;
  g_quit_target = target;
  return true;
}

void disarm_quit() {
  const StopLock lock;
  g_quit_target = nullptr;
}

/// Publishes `client` on the loop's first turn, unless the loop is to end, and then runs
/// `hooks.loop_running`. Until then the exports answer "not ready", which callers wait out: a
/// client published earlier would take their open while its hand-off cannot yet be taken up,
/// and the open's time limit would be spent on the loop's start (which under Wine can wait
/// seconds for the desktop of the first window).
void publish_when_running(QObject* context, BriselLocalClient* client, const RunHooks& hooks) {
  QMetaObject::invokeMethod(
      context,
      [client, hook = hooks.loop_running] {
        {
          const StopLock lock;
          if (!g_stop_requested && !g_process_exiting.load()) g_client.store(client);
        }
        if (hook) hook();
      },
      Qt::QueuedConnection);
}

void run_own_application(char* app_name, const RunHooks& hooks) {
  g_argv[0] = app_name;
  auto* app = new QCoreApplication(g_argc, g_argv);
  if (hooks.started) hooks.started(true);
  auto* client = new BriselLocalClient();
  publish_when_running(app, client, hooks);
  if (arm_quit(app)) {
    QCoreApplication::exec();
  } else {
    QCoreApplication::processEvents();  // `loop_running` still runs; nothing is published
  }
  disarm_quit();
  g_client.store(nullptr);
  // At process exit Qt's own globals are being torn down, which can end the loop; destroying
  // the application object then touches freed state, so the exiting process keeps both.
  if (g_process_exiting.load()) return;
  retire(client, hooks);
  delete client;
  delete app;
}

// The host's application object lives on another thread, so the client cannot be its child;
// it lives exactly as long as this loop instead.
void run_beside_host_application(const RunHooks& hooks) {
  QEventLoop loop;
  if (hooks.started) hooks.started(false);
  auto* client = new BriselLocalClient();
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop, &QEventLoop::quit);
  publish_when_running(&loop, client, hooks);
  if (arm_quit(&loop)) {
    loop.exec();
  } else {
    loop.processEvents();
  }
  disarm_quit();
  retire(client, hooks);
  delete client;
}

}  // namespace

namespace loop {

void run(char* app_name, const RunHooks& hooks) {
  if (QCoreApplication::instance() == nullptr) {
    run_own_application(app_name, hooks);
  } else {
    run_beside_host_application(hooks);
  }
}

void request_quit() {
  const StopLock lock;
  g_stop_requested = true;
  g_client.store(nullptr);
  // A posted quit is taken up by the loop even if it has not started yet.
  if (g_quit_target) QMetaObject::invokeMethod(g_quit_target, "quit", Qt::QueuedConnection);
}

}  // namespace loop

BriselLocalClient* published_client() {
  loop::note_client_use();
  return g_client.load();
}

ClientUse::ClientUse() {
  // Counted in before the pointer is read: a worker that withdraws the pointer afterwards
  // then sees this caller and waits for it.
  g_callers.fetch_add(1);
  client_ = published_client();
}

ClientUse::~ClientUse() { g_callers.fetch_sub(1); }

int callers_inside() { return g_callers.load(); }

bool process_exiting() { return g_process_exiting.load(); }

void note_process_exit() {
  g_process_exiting = true;
  g_client.store(nullptr);
}

}  // namespace brisel::client

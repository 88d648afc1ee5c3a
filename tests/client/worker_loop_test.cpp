// The worker's loop run on a thread the test starts, with the run's hooks the test's: the
// moments around the client's publication and its end held still, which the loaded library
// gives no way to reach. Each case runs in a fresh process of its own, as each load of the
// library is: the loop's state is made once a process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel/brisel.h"
#include "client/brisel_local_client.h"
#include "client/client_lock.h"
#include "client/worker.h"
#include "client/worker_loop.h"
#include "scripted_peer.h"
#include "support/test_support.h"

// The platform's part of the worker, as the test runs it.
namespace brisel::client {
namespace {
std::atomic<std::thread::id> g_worker_id{};
}  // namespace

namespace loop {
void note_client_use() {}
}  // namespace loop

bool on_worker_thread() { return g_worker_id.load() == std::this_thread::get_id(); }

}  // namespace brisel::client

namespace brisel::testing {
namespace {

namespace bt = brisel::testing;
namespace loop = brisel::client::loop;
using namespace std::chrono_literals;

// Only catches a hang: the library answers in milliseconds.
constexpr auto PATIENCE = 20s;

#define REQUIRE(cond)                                                         \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, PATIENCE, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/// What happened, in the order it happened, from any thread.
class Marks {
 public:
  void add(const std::string& mark) {
    std::lock_guard lock(mutex_);
    marks_.push_back(mark);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return marks_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> marks_;
};

char g_app_name[] = "worker_loop_test";

std::thread start_worker(const loop::RunHooks& hooks, const std::function<void()>& after = {}) {
  return std::thread([hooks, after] {
    brisel::client::g_worker_id = std::this_thread::get_id();
    loop::run(g_app_name, hooks);
    if (after) after();
  });
}

bool wait_published() {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (viErrCode() == BriselDllNotReady) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Gate g_start_reached;
Gate g_start_released;

// Held once the worker's application object exists, before its client is made.
void hold_start(bool) {
  g_start_reached.open();
  g_start_released.wait();
}

// Until the worker publishes its client every export answers as not ready and changes nothing.
int calls_before_publication(int, char**) {
  std::thread worker = start_worker({.started = hold_start});
  REQUIRE(g_start_reached.wait());
  char buffer[8];
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"viGetCommandResult", [] { return viGetCommandResult(); }},
      {"viSelectAppType", [] { return viSelectAppType(0); }},
      {"viOpenRM", [] { return viOpenRM(); }},
      {"viWrite", [] { return viWrite("*IDN?"); }},
      {"viWriteFromFile", [] { return viWriteFromFile("/etc/hostname"); }},
      {"viRead", [&buffer] { return viRead(buffer, sizeof buffer); }},
      {"viCloseRM", [] { return viCloseRM(); }},
  };
  for (const auto& [name, call] : calls) {
    const int answer = call();
    if (answer != (std::strcmp(name, "viGetCommandResult") == 0 ? BriselDllNotReady : 0)) {
      std::fprintf(stderr, "%s answered %d\n", name, answer);
      return 1;
    }
    REQUIRE(viErrCode() == BriselDllNotReady);
  }
  g_start_released.open();
  REQUIRE(wait_published());
  loop::request_quit();
  worker.join();
  return 0;
}

// The loop is ended from another thread while a caller is inside viWrite (of application
// type 101, which would wait for the answer): the client is withdrawn, which ends every wait
// of it, but it is deleted only once the write has left the library. The client's lock holds
// the caller inside until the quit has been asked.
int quit_while_writing(int, char**) {
  Marks marks;
  std::thread worker = start_worker({}, [&marks] { marks.add("client deleted"); });
  REQUIRE(wait_published());
  ScriptedPeer peer("Corva_HZ90");
  REQUIRE(viSelectAppType(101) == 1);
  REQUIRE(viOpenRM() == 1);
  REQUIRE(peer.accept());
  std::thread caller;
  {
    brisel::client::ClientLock lock(brisel::client::published_client()->mutex);
    caller = std::thread([&marks] {
      viWrite("*PX:DATA?");
      marks.add("write returned");
    });
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (brisel::client::callers_inside() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    REQUIRE(brisel::client::callers_inside() == 1);
    marks.add("quit");
    loop::request_quit();
  }
  caller.join();
  worker.join();
  const std::vector<std::string> expected{"quit", "write returned", "client deleted"};
  if (marks.taken() != expected) {
    for (const auto& mark : marks.taken()) std::fprintf(stderr, "mark: %s\n", mark.c_str());
    return 1;
  }
  REQUIRE(peer.wait_for_eof());
  return 0;
}

Gate g_worker_moved;

// The ended loop is deleting nothing while a caller holds the client: it waits for the caller,
// and the client goes only once the caller has let it go. The caller is the test's own hold
// of the client, as every export takes it, let go once the worker has moved: it waits for the
// caller, or (if it did not) has finished.
int caller_inside_at_the_quit(int, char**) {
  Marks marks;
  std::thread worker = start_worker({.awaiting_callers = [] { g_worker_moved.open(); }}, [&marks] {
    marks.add("client deleted");
    g_worker_moved.open();
  });
  REQUIRE(wait_published());
  {
    const brisel::client::ClientUse use;
    REQUIRE(use.get() != nullptr);
    marks.add("quit");
    loop::request_quit();
    REQUIRE(g_worker_moved.wait());
    marks.add("caller gone");
  }
  worker.join();
  const std::vector<std::string> expected{"quit", "caller gone", "client deleted"};
  if (marks.taken() != expected) {
    for (const auto& mark : marks.taken()) std::fprintf(stderr, "mark: %s\n", mark.c_str());
    return 1;
  }
  return 0;
}

int run_scenario_here(const char* name, int argc, char** argv) {
  static const std::map<std::string, int (*)(int, char**)> scenarios{
      {"calls_before_publication", calls_before_publication},
      {"quit_while_writing", quit_while_writing},
      {"caller_inside_at_the_quit", caller_inside_at_the_quit},
  };
  const auto found = scenarios.find(name);
  if (found == scenarios.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", name);
    return 2;
  }
  return found->second(argc, argv);
}

void expect_scenario_passes(const char* name) {
  bt::TempDir dir("brisel-worker-loop-");
  bt::ProcessOptions options;
  options.env["TMPDIR"] = dir.path().string();
  options.timeout = 60s;
  // Qt is built without frame pointers: LeakSanitizer needs the slow unwinder to see the Qt
  // frames its suppressions name.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  options.env["LSAN_OPTIONS"] = std::string(lsan ? lsan : "") + (lsan && *lsan ? ":" : "") + "fast_unwind_on_malloc=0";
  const auto result =
      bt::run_process({std::filesystem::read_symlink("/proc/self/exe").string(), "--scenario", name}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.term_signal, 0);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(WorkerLoop, CallsBeforeTheClientIsPublishedAnswerNotReady) { expect_scenario_passes("calls_before_publication"); }

TEST(WorkerLoop, ClientOutlivesAWriteInsideAtTheQuit) { expect_scenario_passes("quit_while_writing"); }

TEST(WorkerLoop, ClientIsDeletedOnlyOnceNoCallerHoldsIt) { expect_scenario_passes("caller_inside_at_the_quit"); }

}  // namespace
}  // namespace brisel::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--scenario") == 0)
    return brisel::testing::run_scenario_here(argv[2], argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

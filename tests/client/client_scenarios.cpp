// Scenarios that need a process of their own: the ends of the library's life (process exit,
// dlclose) while connected.
#include "client_scenarios.h"

#include "scripted_peer.h"
#include "support/brisel_library.h"

#include <QCoreApplication>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace brisel::testing {
namespace {

namespace wire = brisel::wire;

#define REQUIRE(cond)                                                         \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

/// True while the library's worker thread (named "brisel-worker") exists in this process.
bool worker_running() {
  bool found = false;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == "brisel-worker";
    }
    ::closedir(dir);
  }
  return found;
}

/// Opens a connection to `peer` and completes one command on it.
int connect_and_exchange(const BriselLibrary& lib, ScriptedPeer& peer) {
  REQUIRE(lib.open() == 1);
  REQUIRE(peer.accept());
  REQUIRE(lib.write("*IDN?") == 1);
  REQUIRE(peer.read_command());
  peer.send(wire::encode_text_reply("id") + wire::encode_result_frame(1, 0));
  REQUIRE(lib.wait_result() == 1);
  return 0;
}

int exit_while_connected(int, char**) {
  const BriselLibrary lib = BriselLibrary::load();
  REQUIRE(lib.wait_ready());
  static ScriptedPeer* peer = new ScriptedPeer("Corva_KR40");  // stays up through exit
  REQUIRE(connect_and_exchange(lib, *peer) == 0);
  peer->release_presence();
  REQUIRE(lib.write("*LA:CAPTURE:STATUS?") == 1);  // and a command still pending
  std::fflush(nullptr);
  std::exit(0);
}

int dlclose_while_connected(int, char**) {
  const BriselLibrary lib = BriselLibrary::load();
  REQUIRE(lib.wait_ready());
  ScriptedPeer peer("Corva_KR40");
  REQUIRE(connect_and_exchange(lib, peer) == 0);
  REQUIRE(lib.write("*LA:CAPTURE:STATUS?") == 1);
  REQUIRE(peer.read_command());
  peer.send(wire::encode_text_reply("RUN"));  // bytes in flight while unloading
  REQUIRE(worker_running());
  REQUIRE(::dlclose(lib.handle) == 0);
  // The worker has finished and the client closed its connection.
  REQUIRE(!worker_running());
  REQUIRE(peer.wait_for_eof());
  return 0;
}

int dlclose_before_ready(int, char**) {
  const BriselLibrary lib = BriselLibrary::load();
  REQUIRE(::dlclose(lib.handle) == 0);
  REQUIRE(!worker_running());
  // And once more, so a second load starts its own worker.
  const BriselLibrary again = BriselLibrary::load();
  REQUIRE(again.wait_ready());
  REQUIRE(::dlclose(again.handle) == 0);
  REQUIRE(!worker_running());
  return 0;
}

// The host runs its own application object: the worker runs a loop of its own beside it and
// ends with the host's quit.
int beside_host_application(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const BriselLibrary lib = BriselLibrary::load();
  REQUIRE(lib.wait_ready());
  ScriptedPeer peer("Corva_KR40");
  REQUIRE(connect_and_exchange(lib, peer) == 0);
  REQUIRE(lib.close() == 1);
  QTimer::singleShot(0, &app, &QCoreApplication::quit);
  QCoreApplication::exec();
  // The worker's loop ends with the host's quit (a queued hand-over) and withdraws the client.
  for (int i = 0; i < 10000 && lib.err_code() != BriselDllNotReady; ++i) ::usleep(1000);
  REQUIRE(lib.err_code() == BriselDllNotReady);
  REQUIRE(lib.command_result() == BriselDllNotReady);
  REQUIRE(::dlclose(lib.handle) == 0);
  REQUIRE(!worker_running());
  return 0;
}

}  // namespace

int run_client_scenario(const char* name, int argc, char** argv) {
  static const std::map<std::string, std::function<int(int, char**)>> scenarios{
      {"exit_while_connected", exit_while_connected},
      {"dlclose_while_connected", dlclose_while_connected},
      {"dlclose_before_ready", dlclose_before_ready},
      {"beside_host_application", beside_host_application},
  };
  const auto found = scenarios.find(name);
  if (found == scenarios.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", name);
    return 2;
  }
  return found->second(argc, argv);
}

}  // namespace brisel::testing

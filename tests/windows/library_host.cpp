// A host program as a user would write one: it loads the client library, opens, asks for the
// identity, closes and unloads it, then does it all once more from a fresh load, and exits.
// Each identity goes to standard output on a line; any failure to standard error, exit 1.
// Given a command file, it sends that with viWriteFromFile instead of "*IDN?": its path as
// the program got it, in the system's own encoding (the ANSI code page on Windows).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "brisel/brisel.h"
#include "core/platform.h"

namespace {

using namespace std::chrono_literals;

struct Exports {
  decltype(&::viSelectAppType) select_app_type = nullptr;
  decltype(&::viOpenRM) open = nullptr;
  decltype(&::viWrite) write = nullptr;
  decltype(&::viWriteFromFile) write_from_file = nullptr;
  decltype(&::viRead) read = nullptr;
  decltype(&::viGetCommandResult) command_result = nullptr;
  decltype(&::viErrCode) err_code = nullptr;
  decltype(&::viCloseRM) close = nullptr;
};

template <typename Function>
bool bind(brisel::platform::LoadedLibrary library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(brisel::platform::find_symbol(library, name));
  if (out == nullptr) std::fprintf(stderr, "no export %s\n", name);
  return out != nullptr;
}

bool fail(const char* what, const Exports& exports) {
  std::fprintf(stderr, "%s failed: status %d\n", what, exports.err_code());
  return false;
}

/// One round: load, open, *IDN? (or the command file), close, unload.
bool round_trip(const char* path, const char* command_file) {
  auto loaded = brisel::platform::load_library(path, brisel::platform::LibrarySearch::ItsOwnFolder);
  if (!loaded) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, loaded.error().c_str());
    return false;
  }
  Exports e;
  const bool bound = bind(*loaded, "viSelectAppType", e.select_app_type) && bind(*loaded, "viOpenRM", e.open) &&
                     bind(*loaded, "viWrite", e.write) && bind(*loaded, "viWriteFromFile", e.write_from_file) &&
                     bind(*loaded, "viRead", e.read) && bind(*loaded, "viGetCommandResult", e.command_result) &&
                     bind(*loaded, "viErrCode", e.err_code) && bind(*loaded, "viCloseRM", e.close);
  bool ok = bound;
  if (ok) {
    // The worker publishes its client moments after loading.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (e.select_app_type(0) != 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ok = e.err_code() == BriselNoError || fail("viSelectAppType", e);
  }
  if (ok) ok = e.open() == 1 || fail("viOpenRM", e);
  if (ok) {
    if (command_file == nullptr) {
      ok = e.write("*IDN?") == 1 || fail("viWrite", e);
    } else {
      ok = e.write_from_file(command_file) == 1 || fail("viWriteFromFile", e);
    }
    int result = BriselCommandPending;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (ok && (result = e.command_result()) == BriselCommandPending && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    if (ok) ok = result == BriselCommandReply || fail("viGetCommandResult", e);
    char reply[4096];
    const int n = ok ? e.read(reply, sizeof reply) : 0;
    if (ok) ok = n > 0 || fail("viRead", e);
    if (ok) std::printf("%.*s\n", n, reply);
    ok = (e.close() == 1 || fail("viCloseRM", e)) && ok;
  }
  brisel::platform::unload_library(*loaded);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: library_host LIBRARY [COMMAND_FILE]\n");
    return 2;
  }
  for (int round = 0; round < 2; ++round) {
    if (!round_trip(argv[1], argc == 3 ? argv[2] : nullptr)) return 1;
    std::fflush(stdout);
  }
  return 0;
}

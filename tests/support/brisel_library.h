// The built libBrisel64.so, opened with dlopen and driven through its exports. Link
// brisel_library_exports for the path and the public header.
#pragma once

#include "brisel/brisel.h"

#include <dlfcn.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisel::testing {

/// What one command came to, as the library reports it.
struct Exchange {
  int result = -1;                   ///< viGetCommandResult once no longer pending; -1 when the write failed
  int status = -1;                   ///< viErrCode after the command
  std::vector<std::string> replies;  ///< every reply the library held, in order
};

struct BriselLibrary {
  /// How long a test waits for the worker or for a command's result: the library answers in
  /// milliseconds, so this only keeps a hung test from hanging the run.
  static constexpr std::chrono::seconds PATIENCE{20};
  /// Larger than any reply the tests ask for: a reply that does not fit ends the reading, and
  /// the exchange then holds fewer replies than the peer sent.
  static constexpr int REPLY_CAPACITY = 1 << 16;

  void* handle = nullptr;
  decltype(&::viSelectAppType) select_app_type = nullptr;
  decltype(&::viOpenRM) open = nullptr;
  decltype(&::viWrite) write = nullptr;
  decltype(&::viWriteFromFile) write_from_file = nullptr;
  decltype(&::viRead) read = nullptr;
  decltype(&::viGetCommandResult) command_result = nullptr;
  decltype(&::viErrCode) err_code = nullptr;
  decltype(&::viCloseRM) close = nullptr;

  /// Opens the library; its worker starts at once but is not waited for.
  static BriselLibrary load(const char* path = BRISEL64_PATH) {
    BriselLibrary lib;
    lib.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    lib.bind(lib.select_app_type, "viSelectAppType");
    lib.bind(lib.open, "viOpenRM");
    lib.bind(lib.write, "viWrite");
    lib.bind(lib.write_from_file, "viWriteFromFile");
    lib.bind(lib.read, "viRead");
    lib.bind(lib.command_result, "viGetCommandResult");
    lib.bind(lib.err_code, "viErrCode");
    lib.bind(lib.close, "viCloseRM");
    return lib;
  }

  /// Waits until the worker has published its client.
  bool wait_ready(std::chrono::milliseconds wait = PATIENCE) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (err_code() == BriselDllNotReady) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  /// Polls the command result until it is no longer pending; returns the last value.
  int wait_result(std::chrono::milliseconds wait = PATIENCE) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int result = command_result();
    while (result == BriselCommandPending && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      result = command_result();
    }
    return result;
  }

  /// Runs one command as it comes: write, wait for the result, read every reply. Unlike the
  /// core's Session it neither retries nor reconnects, so a test sees exactly what the peer
  /// answered, extra replies included.
  Exchange command(const std::string& text) const {
    Exchange e;
    if (!write(text.c_str())) {
      e.status = err_code();
      return e;
    }
    e.result = wait_result();
    e.status = err_code();
    if (e.result != BriselCommandReply) return e;
    std::vector<char> buffer(REPLY_CAPACITY);
    for (;;) {
      const int n = read(buffer.data(), REPLY_CAPACITY);
      if (n <= 0) return e;
      e.replies.emplace_back(buffer.data(), std::size_t(n));
    }
  }

 private:
  template <typename F>
  void bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (!slot) throw std::runtime_error(std::string("dlsym: ") + name);
  }
};

/// The library loaded once for the whole process, its worker ready. A loaded library stays
/// loaded, so one binding serves every test.
inline BriselLibrary& ready_library() {
  static BriselLibrary library = [] {
    auto loaded = BriselLibrary::load();
    if (!loaded.wait_ready()) throw std::runtime_error("the library's worker never published its client");
    return loaded;
  }();
  return library;
}

}  // namespace brisel::testing

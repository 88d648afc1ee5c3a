// The real client library, opened with dlopen, with a helper that runs one command the way
// the instrument core does: write, poll the result, read every reply.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace brisel::sim::testing {

// Resolves the library's C functions into typed pointers once per process and runs commands
// through them one at a time. The first call of instance() loads the library and binds the
// pointers; after that command() sends a text, lets wait_result() poll it and gathers the outcome
// in an Exchange. Its numbers start at -1, so result stays -1 when the write itself was refused,
// and replies are filled only for result 1.
struct Exchange {
  int result = -1;
  int status = -1;
  std::vector<std::string> replies;
};

class ClientLibrary {
 public:
  static ClientLibrary& instance() {
    static ClientLibrary lib;
    return lib;
  }

  int (*select_app_type)(int) = nullptr;
  int (*open)() = nullptr;
  int (*write)(const char*) = nullptr;
  int (*write_from_file)(const char*) = nullptr;
  int (*read)(char*, int) = nullptr;
  int (*command_result)() = nullptr;
  int (*err_code)() = nullptr;
  int (*close)() = nullptr;

  /// Polls until the command is no longer pending (3) or the bound passes.
  int wait_result(std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int r = command_result();
    // On timeout the caller gets 3 back, so a still pending command shows in the return value.
    while (r == 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      r = command_result();
    }
    return r;
  }

  Exchange command(const std::string& text) const {
    Exchange e;
    if (!write(text.c_str())) {
      e.status = err_code();
      return e;
    }
    e.result = wait_result();
    e.status = err_code();
    if (e.result == 1) {
      std::vector<char> buf(1 << 16);
      for (;;) {
        const int n = read(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        // Built from pointer and length, so a reply may contain zero bytes.
        e.replies.emplace_back(buf.data(), static_cast<size_t>(n));
      }
    }
    return e;
  }

 private:
  ClientLibrary() {
    // RTLD_NOW makes unresolved symbols fail here, not at a later call.
    handle_ = ::dlopen(brisel::testing::library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    bind(select_app_type, "viSelectAppType");
    bind(open, "viOpenRM");
    bind(write, "viWrite");
    bind(write_from_file, "viWriteFromFile");
    bind(read, "viRead");
    bind(command_result, "viGetCommandResult");
    bind(err_code, "viErrCode");
    bind(close, "viCloseRM");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits at most 10 s for the code to leave 9999, then goes on either way.
    while (err_code() == 9999 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  template <typename F>
  void bind(F& slot, const char* name) {
    // F comes from the slot's declaration; nothing checks it against the library's real signature.
    slot = reinterpret_cast<F>(::dlsym(handle_, name));
    if (!slot) throw std::runtime_error(std::string("dlsym: ") + name);
  }

  void* handle_ = nullptr;  // never closed: a bound library stays loaded
};

}  // namespace brisel::sim::testing

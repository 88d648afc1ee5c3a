// The real client library with one start-up timing made certain: its worker publishes the
// client after the first viSelectAppType has found none and answered 0, but before the
// viErrCode that follows. Every other call goes straight to the real library.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr int DLL_NOT_READY = 9999;
constexpr int READY_WAIT_LIMIT_MS = 30000;

void* real_library() {
  static void* const handle = [] {
    void* h = ::dlopen(BRISEL_WRAPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::abort();  // looking names up without it would find these wrappers
    return h;
  }();
  return handle;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(real_library(), name));
}

bool first_selection = true;

}  // namespace

#define BRISEL_SHIM extern "C" __attribute__((visibility("default")))

BRISEL_SHIM int viSelectAppType(int type) {
  if (first_selection) {
    first_selection = false;
    // The answer the library gives before its client exists, returned once the client exists.
    const auto err_code = real<int (*)()>("viErrCode");
    for (int waited = 0; err_code() == DLL_NOT_READY && waited < READY_WAIT_LIMIT_MS; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
  return real<int (*)(int)>("viSelectAppType")(type);
}
BRISEL_SHIM int viOpenRM() { return real<int (*)()>("viOpenRM")(); }
BRISEL_SHIM int viWrite(const char* text) { return real<int (*)(const char*)>("viWrite")(text); }
BRISEL_SHIM int viWriteFromFile(const char* path) { return real<int (*)(const char*)>("viWriteFromFile")(path); }
BRISEL_SHIM int viRead(char* buffer, int capacity) { return real<int (*)(char*, int)>("viRead")(buffer, capacity); }
BRISEL_SHIM int viGetCommandResult() { return real<int (*)()>("viGetCommandResult")(); }
BRISEL_SHIM int viErrCode() { return real<int (*)()>("viErrCode")(); }
BRISEL_SHIM int viCloseRM() { return real<int (*)()>("viCloseRM")(); }

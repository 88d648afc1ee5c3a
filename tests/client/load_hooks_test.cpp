// The library's load and unload hooks: loading starts the worker, unloading ends it, in any
// order and at any moment, and the library can be loaded again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brisel/brisel.h"
#include "core/platform.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

struct Exports {
  int (*select_app_type)(int) = nullptr;
  int (*open)() = nullptr;
  int (*err_code)() = nullptr;
};

template <typename Function>
void bind(platform::LoadedLibrary library, const char* name, Function*& out) {
  out = reinterpret_cast<Function*>(platform::find_symbol(library, name));
  ASSERT_NE(out, nullptr) << name;
}

platform::LoadedLibrary load_client_library(Exports& exports) {
  auto loaded = platform::load_library(BRISEL64_PATH, platform::LibrarySearch::ItsOwnFolder);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  if (!loaded) return {};
  bind(*loaded, "viSelectAppType", exports.select_app_type);
  bind(*loaded, "viOpenRM", exports.open);
  bind(*loaded, "viErrCode", exports.err_code);
  return *loaded;
}

/// Waits until the worker has published its client: the exports stop answering "not ready".
bool wait_until_ready(const Exports& exports) {
  // Generous: a loaded machine, and Wine starting its services on first use.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (exports.select_app_type(0) == 1) return true;
    EXPECT_EQ(exports.err_code(), BriselDllNotReady);
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(LoadHooks, WorkerAnswersAfterLoadingAndEndsOnUnloading) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Exports exports;
    const auto library = load_client_library(exports);
    ASSERT_NE(library.handle, nullptr);
    ASSERT_TRUE(wait_until_ready(exports));
    // No application runs here, so the open fails on the presence check, not on a worker.
    EXPECT_EQ(exports.open(), 0);
    EXPECT_EQ(exports.err_code(), BriselApplicationNotStarted);
    // Returns only once the worker has let go of the library.
    platform::unload_library(library);
  }
}

TEST(LoadHooks, UnloadingRightAfterLoadingEndsAWorkerThatHasNotBegun) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Exports exports;
    const auto library = load_client_library(exports);
    ASSERT_NE(library.handle, nullptr);
    platform::unload_library(library);
  }
  // The library still works after all of that.
  Exports exports;
  const auto library = load_client_library(exports);
  ASSERT_NE(library.handle, nullptr);
  EXPECT_TRUE(wait_until_ready(exports));
  platform::unload_library(library);
}

}  // namespace
}  // namespace brisel

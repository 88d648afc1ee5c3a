// The library's load and unload notifications on Windows: loading starts the worker, unloading
// from a running process ends it, and at process exit nothing is torn down (other threads are
// gone and Qt's own state may be too); the client is only withdrawn.
#include <windows.h>

#include "client/worker.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The worker is the only thread the library cares about.
      ::DisableThreadLibraryCalls(instance);
      brisel::client::start_worker();
      break;
    case DLL_PROCESS_DETACH:
      // `reserved` is null for FreeLibrary and non-null when the process is exiting.
      if (reserved != nullptr) {
        brisel::client::note_process_exit();
      } else {
        brisel::client::stop_worker();
      }
      break;
    default:
      break;
  }
  return TRUE;
}

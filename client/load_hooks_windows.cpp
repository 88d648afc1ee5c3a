// The library's load and unload notifications on Windows: loading starts the worker, unloading
// from a running process ends it, and at process exit nothing is torn down (other threads are
// gone and Qt's own state may be too); the client is only withdrawn.
#include <windows.h>

#include <QLocalSocket>
#include <QtGlobal>

#include "client/worker.h"

namespace {

/// Keeps the Qt library holding `address` loaded for the rest of the process. Qt starts threads
/// of its own that outlive us (a watcher for each host thread that used a Qt object through our
/// exports) and is not made to be unloaded under them; loading us again then finds it in place.
void pin_library_of(const void* address) {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       static_cast<LPCWSTR>(address), &module);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The worker is the only thread the library cares about.
      ::DisableThreadLibraryCalls(instance);
      pin_library_of(reinterpret_cast<const void*>(&qVersion));
      pin_library_of(&QLocalSocket::staticMetaObject);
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

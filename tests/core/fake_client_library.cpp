// A stand-in client library for binding tests; compile definitions leave chosen exports out.
#include <cstdint>
#include <cstring>

// Each entry point answers with its own value so a test can tell that every slot was bound
// to the right name.
extern "C" {
#ifndef FAKE_OMIT_SELECT_AND_LATER
__attribute__((visibility("default"))) std::int32_t viSelectAppType(std::int32_t type) { return type + 1000; }
#endif
__attribute__((visibility("default"))) std::int32_t viOpenRM() { return 11; }
__attribute__((visibility("default"))) std::int32_t viCloseRM() { return 12; }
__attribute__((visibility("default"))) std::int32_t viWrite(const char* text) {
  return static_cast<std::int32_t>(std::strlen(text));
}
__attribute__((visibility("default"))) std::int32_t viRead(char*, std::int32_t capacity) { return capacity + 1; }
#if !defined(FAKE_OMIT_ERR_CODE) && !defined(FAKE_OMIT_SELECT_AND_LATER)
__attribute__((visibility("default"))) std::int32_t viErrCode() { return 15; }
#endif
#ifndef FAKE_OMIT_SELECT_AND_LATER
__attribute__((visibility("default"))) std::int32_t viGetCommandResult() { return 16; }
#endif
#ifndef FAKE_OMIT_WRITE_FROM_FILE
__attribute__((visibility("default"))) std::int32_t viWriteFromFile(const char*) { return 17; }
#endif
}

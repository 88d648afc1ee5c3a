// A client library that exports every entry point but viGetCommandResult, to show how a
// broken installation is reported. It never gets far enough to be called.
extern "C" {
__attribute__((visibility("default"))) int viSelectAppType(int) { return 1; }
__attribute__((visibility("default"))) int viOpenRM(void) { return 1; }
__attribute__((visibility("default"))) int viWrite(const char*) { return 1; }
__attribute__((visibility("default"))) int viWriteFromFile(const char*) { return 1; }
__attribute__((visibility("default"))) int viRead(char*, int) { return 0; }
__attribute__((visibility("default"))) int viErrCode(void) { return 0; }
__attribute__((visibility("default"))) int viCloseRM(void) { return 1; }
}

// Client libraries with one entry point missing, to show how a broken installation is
// reported. One leaves out viGetCommandResult; the other leaves out viErrCode but links a
// library that has it, which must not count as its own. Neither gets far enough to be called;
// if one were bound, every command would fail with the code of the linked library.
extern "C" {
__attribute__((visibility("default"))) int viSelectAppType(int) { return 1; }
__attribute__((visibility("default"))) int viOpenRM(void) { return 1; }
__attribute__((visibility("default"))) int viWrite(const char*) { return 1; }
__attribute__((visibility("default"))) int viWriteFromFile(const char*) { return 1; }
__attribute__((visibility("default"))) int viCloseRM(void) { return 1; }
#ifdef LEAVE_OUT_ERR_CODE
int viErrCode(void);  // from the linked library
__attribute__((visibility("default"))) int viRead(char*, int) { return viErrCode() == 0; }
#else
__attribute__((visibility("default"))) int viRead(char*, int) { return 0; }
__attribute__((visibility("default"))) int viErrCode(void) { return 0; }
#endif
#ifndef LEAVE_OUT_GET_COMMAND_RESULT
__attribute__((visibility("default"))) int viGetCommandResult(void) { return 2; }
#endif
}

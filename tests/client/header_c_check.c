/* The public header compiles as C: the eight functions and the named codes. */
#include "brisel/brisel.h"

int brisel_header_c_check(void) {
  int (*const functions[])(void) = {viOpenRM, viGetCommandResult, viErrCode, viCloseRM};
  (void)functions;
  (void)viSelectAppType;
  (void)viWrite;
  (void)viWriteFromFile;
  (void)viRead;
  return BriselDllNotReady + BriselCommandPending;
}

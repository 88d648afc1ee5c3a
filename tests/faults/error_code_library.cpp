// A library that happens to define viErrCode, linked by a client library that lacks it.
extern "C" __attribute__((visibility("default"))) int viErrCode(void) { return 4242; }

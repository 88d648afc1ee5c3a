/* The client library's C interface: eight functions, their status codes and command results. */
#ifndef BRISEL_BRISEL_H
#define BRISEL_BRISEL_H

#if defined(_WIN32)
#if defined(BRISEL_BUILDING_LIBRARY)
#define BRISEL_API __declspec(dllexport)
#else
#define BRISEL_API __declspec(dllimport)
#endif
#else
#define BRISEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes that the library itself leaves for viErrCode. A result frame from the
   application may leave any other code of the application's own table. */
enum BriselStatusCode {
  BriselNoError = 0,
  BriselAlreadyOpen = 1,
  BriselApplicationNotStarted = 2,
  BriselFailedToConnect = 3,
  BriselConnectionNotValid = 4,
  BriselConnectionLost = 5,
  BriselFailedToCommunicate = 6,
  BriselNoReturnData = 7,
  BriselInputNullPointer = 8,
  BriselDataBufferTooSmall = 9,
  BriselSelAppAfterVmOpened = 10,
  BriselSelAppTypeInvalid = 11,
  BriselPreviousCmdProcessing = 12,
  BriselInputSettingFileFormatError = 1016,
  BriselUnknownError = 9998,
  BriselDllNotReady = 9999
};

/* Values of viGetCommandResult, and the first three also the result values that the application
   sends for a command; any other value is the application's own result value. */
enum BriselCommandResult {
  BriselCommandNone = 0,    /* no command since the connection was made, or it finished without a reply */
  BriselCommandReply = 1,   /* a reply has arrived */
  BriselCommandNotSent = 2, /* the command failed: not sent, the connection was lost before its answer,
                               or the application refused it; the reason is left for viErrCode */
  BriselCommandPending = 3  /* sent; neither a reply nor a result has arrived */
};

/* Every function returns 1 on success and 0 on failure unless said otherwise; the reason
   of a failure is left for viErrCode. */
BRISEL_API int viSelectAppType(int nAppType);
BRISEL_API int viOpenRM(void);
BRISEL_API int viWrite(const char* pszCommand);
BRISEL_API int viWriteFromFile(const char* pszPath);
/* Returns the number of reply bytes copied, without the terminating zero. */
BRISEL_API int viRead(char* pBuffer, int nCapacity);
BRISEL_API int viGetCommandResult(void);
BRISEL_API int viErrCode(void);
BRISEL_API int viCloseRM(void);

#ifdef __cplusplus
}
#endif

#endif /* BRISEL_BRISEL_H */

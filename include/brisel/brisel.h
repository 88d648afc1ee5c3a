/* The client library's C interface: eight functions, their status codes and command results.

   Using it from C
   ---------------
   Link with -lBrisel64 (pkg-config brisel, or the CMake target Brisel::Brisel64), or load
   libBrisel64.so.2 at run time and look the eight names up with dlsym. The library is never
   meant to be unloaded while a program still calls it.

   Start-up. Loading the library starts its worker thread, which creates the library's one
   client a moment later. Until then every function answers as if there were no client:
   viErrCode and viGetCommandResult return BriselDllNotReady (9999) and the others return 0.
   A program that calls viOpenRM straight after loading will therefore sometimes fail, so
   retry the first call (viSelectAppType, or viOpenRM) while viErrCode() is BriselDllNotReady,
   for up to 5 seconds, sleeping a few milliseconds between tries; brisel and brisel-mcp wait
   the same way. A failed viSelectAppType followed by viErrCode() == BriselNoError means the
   same: the client appeared between the two calls. Any other status is a real answer and ends
   the retry. The installed example brisel_idn.c shows the loop.

   One connection per process. The library holds a single client: viSelectAppType chooses
   which application to look for (before viOpenRM; 0 when never called), viOpenRM connects,
   viCloseRM disconnects, and a second viOpenRM while connected fails with BriselAlreadyOpen.
   Programs that need several connections run several processes.

   One command at a time:
     1. viWrite (or viWriteFromFile) sends a command; while the previous one is still pending
        it fails with BriselPreviousCmdProcessing.
     2. Poll viGetCommandResult, sleeping a few milliseconds between calls, until it is no
        longer BriselCommandPending; give up after a limit of your own, as the application
        may take long (loading a large file takes minutes) or never answer.
     3. BriselCommandReply: call viRead for the reply. BriselCommandNone: the command
        succeeded without a reply. BriselCommandNotSent: the command failed, viErrCode says
        why. Any other value is the application's own result value for a command it refused.

   Threads. Every function may be called from any thread; the functions serialise on one
   internal lock, and none of them calls back into the program. Callers that share the
   connection across threads serialise whole command sequences (steps 1 to 3) themselves.
   The socket work runs on the library's worker thread. A program that uses Qt itself creates
   its QCoreApplication before it loads the library: the library then runs beside it, and stops
   answering (BriselDllNotReady) once that application object quits. Otherwise the library
   creates its own application object on the worker thread, and the program must not create
   another.

   Memory. No function allocates memory for the caller or keeps a pointer after it returns. */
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

/* Chooses the application to connect to: 0 to 101 (0, and 5 to 100, the default one; 101 makes
   viWrite wait for the answer and keeps data replies as raw bytes). Only while not connected. */
BRISEL_API int viSelectAppType(int nAppType);
/* Connects, waiting up to about a second. BriselApplicationNotStarted when no application of
   the selected type runs for this user (the application and the program must share TMPDIR). */
BRISEL_API int viOpenRM(void);
/* Sends a command, such as "*IDN?"; the text is UTF-8. Returns once the command is on its way. */
BRISEL_API int viWrite(const char* pszCommand);
/* Sends the bytes of a file as one command, dropping a leading UTF-8 byte-order mark. */
BRISEL_API int viWriteFromFile(const char* pszPath);
/* Copies the oldest reply and a terminating zero into pBuffer; returns the number of reply
   bytes copied, without the zero. nCapacity must exceed the reply's length: a buffer that is
   too small fails with BriselDataBufferTooSmall and keeps the reply, so retry with a larger
   one. An empty reply also returns 0, and viErrCode is then left as it was. */
BRISEL_API int viRead(char* pBuffer, int nCapacity);
/* The state of the current command: one of BriselCommandResult, or the application's own
   result value. Does not change viErrCode. */
BRISEL_API int viGetCommandResult(void);
/* The status code of the last operation that stored one: a BriselStatusCode, or a code of the
   application's own table carried by its answer. Successful viWrite, viRead and viCloseRM
   leave it as it was; viSelectAppType and viOpenRM clear it first. */
BRISEL_API int viErrCode(void);
/* Disconnects; waits up to about a second. 0 with BriselConnectionNotValid when not connected. */
BRISEL_API int viCloseRM(void);

#ifdef __cplusplus
}
#endif

#endif /* BRISEL_BRISEL_H */

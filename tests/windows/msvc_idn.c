/* Asks the stand-in who it is through lib/Brisel64.lib the way MSVC's tools link a program:
   compiled by clang in MSVC mode and linked by lld-link against the import library and
   kernel32 only. Debian has no Windows SDK or C runtime for MSVC, so there is none here: the
   header needs none, the few kernel32 functions are declared below, and the entry point is our
   own. Prints the reply; exit status 0 only when it came. */
#include <brisel/brisel.h>

typedef void* HANDLE;
typedef unsigned long DWORD;
__declspec(dllimport) HANDLE GetStdHandle(DWORD which);
__declspec(dllimport) int WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
__declspec(dllimport) void Sleep(DWORD milliseconds);
__declspec(dllimport) unsigned long long GetTickCount64(void);
__declspec(dllimport) __declspec(noreturn) void ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

enum { READY_WAIT_MS = 5000, ANSWER_WAIT_MS = 30000, POLL_MS = 5 };

/* Zeroed, and off the stack: a large stack frame would need the C runtime's probe. */
static char reply[4096];

static void write_text(DWORD stream, const char* text) {
  DWORD size = 0;
  while (text[size] != '\0') ++size;
  DWORD written;
  WriteFile(GetStdHandle(stream), text, size, &written, 0);
}

static int fail(const char* what) {
  write_text(STD_ERROR_HANDLE, what);
  write_text(STD_ERROR_HANDLE, " failed\n");
  return 1;
}

static int ask_idn(void) {
  /* Until its worker has made the client, the library answers "not ready". */
  unsigned long long deadline = GetTickCount64() + READY_WAIT_MS;
  while (!viSelectAppType(0)) {
    const int status = viErrCode();
    if ((status != BriselDllNotReady && status != BriselNoError) || GetTickCount64() >= deadline)
      return fail("viSelectAppType");
    Sleep(POLL_MS);
  }
  if (!viOpenRM()) return fail("viOpenRM");
  if (!viWrite("*IDN?")) return fail("viWrite");
  deadline = GetTickCount64() + ANSWER_WAIT_MS;
  int result;
  while ((result = viGetCommandResult()) == BriselCommandPending) {
    if (GetTickCount64() >= deadline) return fail("waiting for the answer");
    Sleep(POLL_MS);
  }
  if (result != BriselCommandReply) return fail("*IDN?");
  if (viRead(reply, (int)sizeof reply) <= 0) return fail("viRead");
  viCloseRM();
  write_text(STD_OUTPUT_HANDLE, reply);
  write_text(STD_OUTPUT_HANDLE, "\n");
  return 0;
}

void start(void) { ExitProcess((unsigned int)ask_idn()); }

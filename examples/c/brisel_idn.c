/* Asks the running application who it is through the client library's C interface: select
   the application type, connect, send "*IDN?", wait for the answer, read it, disconnect.
   Prints the reply; exit status 0 only when it came.

     cc brisel_idn.c $(pkg-config --cflags --libs brisel) -o brisel_idn && ./brisel_idn */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <brisel/brisel.h>

enum {
  READY_WAIT_MS = 5000,   /* how long the library may take to start its worker */
  ANSWER_WAIT_MS = 30000, /* how long one command may take; raise it for slow commands */
  POLL_MS = 5
};

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void sleep_ms(int ms) {
  const struct timespec step = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&step, NULL);
}

/* Right after loading, the library answers "not ready" until its worker thread has created
   the client. A failure whose status is still 0 means the client appeared between the two
   calls, which is "not ready" too. Any other status is the real answer. */
static int select_app_type_when_ready(int app_type) {
  const long long deadline = now_ms() + READY_WAIT_MS;
  for (;;) {
    if (viSelectAppType(app_type)) return 1;
    const int status = viErrCode();
    if (status != BriselDllNotReady && status != BriselNoError) return 0;
    if (now_ms() >= deadline) return 0;
    sleep_ms(POLL_MS);
  }
}

/* Sends one command and returns its reply in a buffer the caller frees, or NULL. */
static char* query(const char* command) {
  if (!viWrite(command)) return NULL;
  const long long deadline = now_ms() + ANSWER_WAIT_MS;
  int result;
  while ((result = viGetCommandResult()) == BriselCommandPending) {
    if (now_ms() >= deadline) {
      fprintf(stderr, "no answer to %s within %d ms\n", command, ANSWER_WAIT_MS);
      return NULL;
    }
    sleep_ms(POLL_MS);
  }
  if (result != BriselCommandReply) {
    fprintf(stderr, "%s gave no reply: command result %d\n", command, result);
    return NULL;
  }
  /* A buffer that is too small keeps the reply in the library: grow it and read again. */
  for (int capacity = 256; capacity <= (1 << 24); capacity *= 2) {
    char* reply = malloc((size_t)capacity);
    if (reply == NULL) return NULL;
    if (viRead(reply, capacity) > 0) return reply;
    free(reply);
    if (viErrCode() != BriselDataBufferTooSmall) return NULL;
  }
  return NULL;
}

int main(void) {
  if (!select_app_type_when_ready(0)) {
    fprintf(stderr, "viSelectAppType failed with status %d\n", viErrCode());
    return 1;
  }
  if (!viOpenRM()) {
    fprintf(stderr, "viOpenRM failed with status %d\n", viErrCode());
    return 1;
  }
  char* reply = query("*IDN?");
  const int status = viErrCode();
  viCloseRM();
  if (reply == NULL) {
    fprintf(stderr, "*IDN? failed with status %d\n", status);
    return 1;
  }
  printf("%s\n", reply);
  free(reply);
  return 0;
}

/* Asks the running application who it is through the client library's C interface: open,
   send "*IDN?", read the reply, close. Prints the reply; exit status 0 only when it came. */
#include <stdio.h>
#include <time.h>

#include <brisel/brisel.h>

static void pause_a_little(void) {
  const struct timespec step = {0, 10 * 1000 * 1000};
  nanosleep(&step, NULL);
}

int main(void) {
  /* The library's worker publishes its client shortly after loading; until then the
     library answers "not ready". The bounds only keep a broken run from hanging. */
  int tries = 0;
  while (!viOpenRM()) {
    if (viErrCode() != BriselDllNotReady || ++tries > 1000) {
      fprintf(stderr, "viOpenRM failed with status %d\n", viErrCode());
      return 1;
    }
    pause_a_little();
  }
  if (!viWrite("*IDN?")) {
    fprintf(stderr, "viWrite failed with status %d\n", viErrCode());
    viCloseRM();
    return 1;
  }
  tries = 0;
  while (viGetCommandResult() == BriselCommandPending && ++tries <= 3000) {
    pause_a_little();
  }
  char reply[1024];
  const int length = viRead(reply, (int)sizeof reply);
  const int status = viErrCode();
  viCloseRM();
  if (length <= 0) {
    fprintf(stderr, "viRead gave no reply, status %d\n", status);
    return 1;
  }
  printf("%s\n", reply);
  return 0;
}

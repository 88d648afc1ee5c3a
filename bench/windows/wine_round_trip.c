/* Round trips under Wine, for comparison: *IDN? through the client library to the stand-in,
   and the same bytes over a bare named pipe between two processes.
     wine_round_trip library N      viWrite + viRead of *IDN?, N times (analyser-sim running)
     wine_round_trip pipe-server    echoes one message at a time on \\.\pipe\brisel_bench_ping
     wine_round_trip pipe-client N  writes "*IDN?", reads the echo, N times
   Prints the median and mean microseconds of one round trip. The library's round trip is
   viWrite, polling viGetCommandResult until the answer is in, and viRead. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <brisel/brisel.h>

static const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\brisel_bench_ping";

static double now_us(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER count;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&count);
  return (double)count.QuadPart * 1e6 / (double)frequency.QuadPart;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void report(const char* what, double* samples, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += samples[i];
  qsort(samples, (size_t)n, sizeof *samples, by_value);
  printf("%s: %d round trips, median %.1f us, mean %.1f us\n", what, n, samples[n / 2], sum / n);
}

static int library(int n) {
  for (int tries = 0; !viSelectAppType(0); ++tries) {
    if (tries > 5000 || (viErrCode() != BriselDllNotReady && viErrCode() != BriselNoError)) {
      fprintf(stderr, "viSelectAppType: %d\n", viErrCode());
      return 1;
    }
    Sleep(1);
  }
  if (!viOpenRM()) {
    fprintf(stderr, "viOpenRM: %d\n", viErrCode());
    return 1;
  }
  double* samples = malloc(sizeof(double) * (size_t)n);
  char reply[4096];
  for (int i = 0; i < n; ++i) {
    const double start = now_us();
    int ok = viWrite("*IDN?");
    /* Polled without sleeping: the figure is the latency, not a poll interval. */
    while (ok && viGetCommandResult() == BriselCommandPending) {
    }
    if (!ok || viRead(reply, sizeof reply) <= 0) {
      fprintf(stderr, "round trip %d failed: %d\n", i, viErrCode());
      return 1;
    }
    samples[i] = now_us() - start;
  }
  viCloseRM();
  report("client library *IDN?", samples, n);
  free(samples);
  return 0;
}

static int pipe_server(void) {
  HANDLE pipe = CreateNamedPipeW(PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 65536, 65536, 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  printf("pipe ready\n");
  fflush(stdout);
  if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  char buffer[256];
  DWORD got, put;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, NULL) && got > 0) WriteFile(pipe, buffer, got, &put, NULL);
  CloseHandle(pipe);
  return 0;
}

static int pipe_client(int n) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int tries = 0; pipe == INVALID_HANDLE_VALUE && tries < 5000; ++tries) {
    pipe = CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(1);
  }
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  double* samples = malloc(sizeof(double) * (size_t)n);
  char buffer[256];
  DWORD done;
  for (int i = 0; i < n; ++i) {
    const double start = now_us();
    if (!WriteFile(pipe, "*IDN?", 5, &done, NULL)) return 1;
    for (DWORD total = 0; total < 5; total += done)
      if (!ReadFile(pipe, buffer, sizeof buffer, &done, NULL)) return 1;
    samples[i] = now_us() - start;
  }
  CloseHandle(pipe);
  report("raw named pipe ping-pong", samples, n);
  free(samples);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && !strcmp(argv[1], "library")) return library(atoi(argv[2]));
  if (argc >= 2 && !strcmp(argv[1], "pipe-server")) return pipe_server();
  if (argc >= 3 && !strcmp(argv[1], "pipe-client")) return pipe_client(atoi(argv[2]));
  fprintf(stderr, "usage: wine_round_trip library N | pipe-server | pipe-client N\n");
  return 2;
}

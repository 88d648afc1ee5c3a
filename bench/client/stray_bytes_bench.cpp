// What a megabyte of stray bytes in front of a reply costs through libBrisel64's exports,
// measured in the same run beside the same megabyte received as one plain data frame (the
// floor for moving those bytes through the socket and the parser) and beside the reply alone.
// Then a 32 MiB text reply, which arrives in many pieces and is looked into for a result
// frame each time, beside the same number of bytes as one data frame.
#include "bench_peer.h"
#include "brisel/brisel.h"
#include "client/wire_protocol.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wire = brisel::wire;
using brisel::bench::BenchPeer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int MEGABYTE = 1 << 20;
// Stray and payload bytes alike: no frame marker in them, and plain ASCII, so the payload
// decodes to text of the same length.
constexpr char FILLER = 'Z';

const char* const PLAIN = "*PLAIN?";
const char* const STRAY = "*STRAY?";
const char* const WHOLE = "*WHOLE?";
const char* const LONG_TEXT = "*LONGTEXT?";
const char* const LONG_DATA = "*LONGDATA?";
constexpr int LONG_BYTES = 32 * MEGABYTE;

QByteArray answer_to(const wire::Command& command) {
  static const QByteArray reply = wire::encode_text_reply(QStringLiteral("Corva,KR40,0,2.0.0"));
  static const QByteArray result = wire::encode_result_frame(1, 0);
  static const QByteArray stray = QByteArray(MEGABYTE, FILLER) + reply + result;
  static const QByteArray whole = wire::encode_data_frame(QByteArray(MEGABYTE, FILLER)) + result;
  if (command.text == STRAY) return stray;
  if (command.text == WHOLE) return whole;
  if (command.text == LONG_TEXT) {
    static const QByteArray long_text = wire::encode_text_reply(QString(LONG_BYTES / 2, QChar(FILLER))) + result;
    return long_text;
  }
  if (command.text == LONG_DATA) {
    static const QByteArray long_data = wire::encode_data_frame(QByteArray(LONG_BYTES, FILLER)) + result;
    return long_data;
  }
  return reply + result;
}

struct Exports {
  decltype(&viOpenRM) open;
  decltype(&viWrite) write;
  decltype(&viGetCommandResult) result;
  decltype(&viRead) read;
  decltype(&viErrCode) err;
  decltype(&viCloseRM) close;
};

Exports bind_exports() {
  void* lib = ::dlopen(BRISEL64_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) std::exit(1);
  const auto sym = [lib](const char* name) {
    void* found = ::dlsym(lib, name);
    if (!found) std::exit(1);
    return found;
  };
  return {reinterpret_cast<decltype(&viOpenRM)>(sym("viOpenRM")),
          reinterpret_cast<decltype(&viWrite)>(sym("viWrite")),
          reinterpret_cast<decltype(&viGetCommandResult)>(sym("viGetCommandResult")),
          reinterpret_cast<decltype(&viRead)>(sym("viRead")),
          reinterpret_cast<decltype(&viErrCode)>(sym("viErrCode")),
          reinterpret_cast<decltype(&viCloseRM)>(sym("viCloseRM"))};
}

/// One command through the exports until its reply is read; milliseconds.
double round_trip(const Exports& lib, const char* command, std::vector<char>& buffer) {
  const auto start = Clock::now();
  if (lib.write(command) != 1) std::exit(1);
  while (lib.result() == BriselCommandPending) std::this_thread::yield();
  if (lib.read(buffer.data(), int(buffer.size())) <= 0) {
    std::fprintf(stderr, "%s: no reply (status %d)\n", command, lib.err());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int long_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  char dir_template[] = "/tmp/brisel-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  ::setenv("TMPDIR", dir.c_str(), 1);
  // The peer is forked before this process touches Qt or loads the library.
  auto peer = std::make_unique<BenchPeer>(dir + "/Corva_KR40", answer_to);

  const Exports lib = bind_exports();
  while (lib.err() == BriselDllNotReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (lib.open() != 1) {
    std::fprintf(stderr, "open failed: %d\n", lib.err());
    return 1;
  }
  std::vector<char> buffer(LONG_BYTES + 64);
  // Interleaved, so that a change in the machine's load falls on all three alike.
  std::vector<double> plain, stray, whole;
  for (int i = 0; i < rounds + 2; ++i) {
    const double p = round_trip(lib, PLAIN, buffer);
    const double s = round_trip(lib, STRAY, buffer);
    const double w = round_trip(lib, WHOLE, buffer);
    if (i < 2) continue;  // warm-up
    plain.push_back(p);
    stray.push_back(s);
    whole.push_back(w);
  }
  std::vector<double> long_text, long_data;
  for (int i = 0; i < long_rounds + 1; ++i) {
    const double t = round_trip(lib, LONG_TEXT, buffer);
    const double d = round_trip(lib, LONG_DATA, buffer);
    if (i < 1) continue;  // warm-up
    long_text.push_back(t);
    long_data.push_back(d);
  }
  lib.close();

  std::printf("one reply through the exports, %d rounds, median milliseconds\n", rounds);
  std::printf("%-44s %10.3f\n", "the reply alone", median(plain));
  std::printf("%-44s %10.3f\n", "1 MiB as one data frame, then the result", median(whole));
  std::printf("%-44s %10.3f\n", "1 MiB of stray bytes, then the reply", median(stray));
  std::printf("%-44s %10.2f\n", "stray / one data frame (goal: at most 10)", median(stray) / median(whole));
  std::printf("%-44s %10.2f\n", "stray / reply alone", median(stray) / median(plain));
  std::printf("\n32 MiB in one reply, %d rounds, median milliseconds\n", long_rounds);
  std::printf("%-44s %10.3f\n", "as one data frame, then the result", median(long_data));
  std::printf("%-44s %10.3f\n", "as one text reply, then the result", median(long_text));
  std::printf("%-44s %10.2f\n", "text / data frame (goal: at most 2)", median(long_text) / median(long_data));

  peer.reset();
  const std::string cleanup = "rm -rf '" + dir + "'";
  (void)!std::system(cleanup.c_str());
  return 0;
}

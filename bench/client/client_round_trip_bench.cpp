// Latency of one command round trip through libBrisel64's exports (viWrite, polling
// viGetCommandResult, viRead), measured in the same run as the floor: a raw Unix-socket
// ping-pong of the same frames with the same peer process.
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
using brisel::bench::socket_address;
using Clock = std::chrono::steady_clock;

namespace {

const char* const COMMAND = "*IDN?";
const QString REPLY = QStringLiteral("Corva,KR40,0,2.0.0");

struct Stats {
  double median, p99, p999;
};

Stats summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  return {at(0.5), at(0.99), at(0.999)};
}

std::vector<double> raw_ping_pong(const std::string& path, int rounds) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = socket_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  const QByteArray frame = wire::encode_text_frame(QString::fromUtf8(COMMAND));
  const qsizetype answer_size = (wire::encode_text_reply(REPLY) + wire::encode_result_frame(1, 0)).size();
  std::vector<double> times;
  char buffer[4096];
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    (void)!::write(fd, frame.constData(), size_t(frame.size()));
    qsizetype have = 0;
    while (have < answer_size) have += ::read(fd, buffer, sizeof buffer);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  return times;
}

std::vector<double> through_exports(int rounds) {
  void* lib = ::dlopen(BRISEL64_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) std::exit(1);
  auto open = reinterpret_cast<decltype(&viOpenRM)>(::dlsym(lib, "viOpenRM"));
  auto write = reinterpret_cast<decltype(&viWrite)>(::dlsym(lib, "viWrite"));
  auto result = reinterpret_cast<decltype(&viGetCommandResult)>(::dlsym(lib, "viGetCommandResult"));
  auto read = reinterpret_cast<decltype(&viRead)>(::dlsym(lib, "viRead"));
  auto err = reinterpret_cast<decltype(&viErrCode)>(::dlsym(lib, "viErrCode"));
  auto close = reinterpret_cast<decltype(&viCloseRM)>(::dlsym(lib, "viCloseRM"));
  while (err() == BriselDllNotReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (open() != 1) {
    std::fprintf(stderr, "open failed: %d\n", err());
    std::exit(1);
  }
  std::vector<double> times;
  char buffer[256];
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (write(COMMAND) != 1) std::exit(1);
    while (result() == BriselCommandPending) std::this_thread::yield();
    if (read(buffer, sizeof buffer) <= 0) std::exit(1);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close();
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  char dir_template[] = "/tmp/brisel-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::string path = dir + "/Corva_KR40";

  // The peer is forked before this process touches Qt or loads the library.
  auto peer = std::make_unique<BenchPeer>(path, [](const wire::Command&) {
    static const QByteArray answer = wire::encode_text_reply(REPLY) + wire::encode_result_frame(1, 0);
    return answer;
  });

  const int warm_up = std::max(100, rounds / 20);
  raw_ping_pong(path, warm_up);
  const Stats raw = summarise(raw_ping_pong(path, rounds));
  const Stats lib = summarise(through_exports(rounds + warm_up));

  std::printf("round trip of \"%s\", %d rounds, microseconds\n", COMMAND, rounds);
  std::printf("%-28s %10s %10s %10s\n", "", "median", "p99", "p99.9");
  std::printf("%-28s %10.1f %10.1f %10.1f\n", "raw Unix-socket ping-pong", raw.median, raw.p99, raw.p999);
  std::printf("%-28s %10.1f %10.1f %10.1f\n", "libBrisel64 exports", lib.median, lib.p99, lib.p999);
  std::printf("%-28s %10.2f %10.2f %10.2f\n", "ratio (goal: 3x, 10x)", lib.median / raw.median, lib.p99 / raw.p99,
              lib.p999 / raw.p999);

  peer.reset();
  const std::string cleanup = "rm -rf '" + dir + "'";
  (void)!std::system(cleanup.c_str());
  return 0;
}

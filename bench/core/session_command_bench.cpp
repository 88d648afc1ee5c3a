// Cost of Session::command against analyser-sim beside the raw client-library round trip
// (viWrite, a tight viGetCommandResult loop, viRead) over the same connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "core/session.h"
#include "support/test_support.h"

namespace brisel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* COMMAND = "*IDN?";

// One stand-in and one open session shared by every benchmark.
struct Stage {
  testing::TempDir tmp{"brisel-bench-"};
  testing::SimProcess sim;
  ClientLibrary library;
  std::unique_ptr<Session> session;

  Stage() {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    if (!sim.start(tmp.path(), {"--quiet"})) fail("starting analyser-sim: " + sim.error());
    auto loaded = ClientLibrary::load(testing::library_path().string());
    if (!loaded) fail(loaded.error().message());
    library = *loaded;
    auto opened = Session::open(library, 0, SessionConfig::with_timeout_seconds(30));
    if (!opened) fail(opened.error().message());
    session = std::make_unique<Session>(std::move(*opened));
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::cerr << "session benchmark set-up failed: " << why << "\n";
    std::exit(1);
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

// The floor: the library's own calls with no yields, sleeps or checks.
bool raw_round_trip(const ClientLibrary& library, std::vector<char>& buffer) {
  if (library.viWrite(COMMAND) == 0) return false;
  std::int32_t result;
  while ((result = library.viGetCommandResult()) == 3) {
  }
  if (result != 1) return false;
  return library.viRead(buffer.data(), static_cast<std::int32_t>(buffer.size())) > 0;
}

bool session_round_trip(Session& session) {
  auto reply = session.command(COMMAND);
  return reply.has_value() && reply->has_value();
}

void BM_RawLibraryRoundTrip(benchmark::State& state) {
  Stage& s = stage();
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    if (!raw_round_trip(s.library, buffer)) state.SkipWithError("raw round trip failed");
  }
}
BENCHMARK(BM_RawLibraryRoundTrip)->UseRealTime();

void BM_SessionCommand(benchmark::State& state) {
  Stage& s = stage();
  for (auto _ : state) {
    if (!session_round_trip(*s.session)) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_SessionCommand)->UseRealTime();

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both round trips alternated, so drift in the machine's load hits them alike; the ratio of
// their medians is the channel's own cost.
void BM_SessionOverRawMedianRatio(benchmark::State& state) {
  Stage& s = stage();
  std::vector<char> buffer(4096);
  std::vector<double> raw;
  std::vector<double> channel;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!raw_round_trip(s.library, buffer)) state.SkipWithError("raw round trip failed");
    auto middle = Clock::now();
    if (!session_round_trip(*s.session)) state.SkipWithError("command failed");
    auto end = Clock::now();
    raw.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    channel.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  if (raw.empty()) return;
  state.counters["raw_median_us"] = median(raw);
  state.counters["session_median_us"] = median(channel);
  state.counters["ratio"] = median(channel) / median(raw);
}
BENCHMARK(BM_SessionOverRawMedianRatio)->UseRealTime()->Iterations(2000);

}  // namespace
}  // namespace brisel

BENCHMARK_MAIN();

// Cost of one whole brisel run: `brisel idn` against analyser-sim beside `brisel --version`,
// which starts the same process but loads nothing, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using brisel::testing::ProcessOptions;
using brisel::testing::run_process;

struct Stand {
  brisel::testing::TempDir tmp{"brisel-bench-cli-"};
  brisel::testing::SimProcess sim;
  ProcessOptions options;
};

Stand& stand() {
  static const std::unique_ptr<Stand> instance = [] {
    auto s = std::make_unique<Stand>();
    if (!s->sim.start(s->tmp.path())) {
      std::cerr << "analyser-sim did not start: " << s->sim.error() << "\n";
      std::exit(1);
    }
    s->options.env = {{"TMPDIR", s->tmp.path().string()}};
    s->options.unset_env = {"BRISEL_LIBRARY"};
    return s;
  }();
  return *instance;
}

void run_brisel(benchmark::State& state, const std::vector<std::string>& args, int expected_exit = 0,
                const ProcessOptions* options = nullptr) {
  std::vector<std::string> argv{(brisel::testing::bin_dir() / "brisel").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (options == nullptr) options = &stand().options;
  for (auto _ : state) {
    const auto result = run_process(argv, *options);
    if (result.exit_code != expected_exit) {
      state.SkipWithError(("brisel failed: " + result.err).c_str());
      break;
    }
  }
}

// Each iteration is one process; repetitions give the median of single runs.
void BM_BriselVersion(benchmark::State& state) { run_brisel(state, {"--version"}); }
void BM_BriselIdn(benchmark::State& state) { run_brisel(state, {"idn"}); }
// Loads the library and starts its worker, finds no application and stops: what binding
// costs, without a connection, a command or the close hand-off.
void BM_BriselNoApplication(benchmark::State& state) {
  static brisel::testing::TempDir empty{"brisel-bench-cli-empty-"};
  ProcessOptions options;
  options.env = {{"TMPDIR", empty.path().string()}};
  options.unset_env = {"BRISEL_LIBRARY"};
  run_brisel(state, {"idn"}, 1, &options);
}
void BM_BriselCaptureStatus(benchmark::State& state) { run_brisel(state, {"capture-status"}); }

BENCHMARK(BM_BriselVersion)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_BriselIdn)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_BriselNoApplication)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_BriselCaptureStatus)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// query_transactions with a filter over a 200000-row decode report from analyser-sim, end to
// end and in parts (the stand-in's write, the wait, the parse, the filtering), beside
// `grep -c -i` over the same export file as the floor for reading and matching it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/adapter.h"
#include "core/loader.h"
#include "support/test_support.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
// The report's rows: 200000, or BRISEL_BENCH_ROWS (the scan limit is raised to match).
const std::uint64_t ROWS = [] {
  const char* rows = std::getenv("BRISEL_BENCH_ROWS");
  return rows ? std::stoull(rows) : std::uint64_t{200000};
}();
constexpr const char* NEEDLE = "eeprom";  // matched against every cell, as a filter without a column

const TransactionQuery QUERY{.filters = {{std::nullopt, NEEDLE}}, .source = ReportSource::La};

std::uint64_t proc_status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::string(field).size() + 1));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The stand-in's range export: as the application writes it (the last row of a range left
// out, the default) or ideally (--px-range-keeps-last).
enum class RangeExport { DropsLast, KeepsLast };

// One stand-in with the large capture open, one connection, and one saved copy of its export.
// The client library holds one connection per process, so a stage of the other range mode
// replaces this one (the capture is generated once).
struct Stage {
  static inline testing::TempDir tmp{"brisel-bench-"};
  testing::SimProcess sim;
  std::unique_ptr<Adapter> adapter;
  std::filesystem::path export_path;
  std::string export_text;

  explicit Stage(RangeExport mode) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const auto capture = tmp.path() / ("large-" + std::to_string(ROWS) + ".cap");
    if (!std::filesystem::exists(capture)) {
      const auto generated = testing::run_process(
          {testing::sim_path().string(), "--generate-capture", capture.string(), "--rows", std::to_string(ROWS)});
      if (generated.exit_code != 0) fail("generating the capture: " + generated.err);
    }
    std::vector<std::string> args{"--quiet", "--open", capture.string()};
    if (mode == RangeExport::KeepsLast) args.push_back("--px-range-keeps-last");
    if (!sim.start(tmp.path(), args, std::chrono::minutes(10))) fail("starting analyser-sim: " + sim.error());
    const auto library = ClientLibrary::load(testing::library_path().string());
    if (!library) fail(library.error().message());
    auto session = Session::open(*library, 0, SessionConfig::with_timeout_seconds(300));
    if (!session) fail(session.error().message());
    adapter = std::make_unique<Adapter>(std::move(*session), make_system_export_files(),
                                        std::max<std::uint64_t>(ROWS, MAX_SCAN_ROWS));
    export_path = tmp.path() / "report.csv";
    save_export();
    export_text = *make_system_export_files()->read_text(export_path);
  }
  ~Stage() {
    adapter.reset();  // the connection goes before its application
    sim.stop();
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::cerr << "query benchmark set-up failed: " << why << "\n";
    std::exit(1);
  }

  // Has the stand-in write `command`'s export to export_path and returns once the file holds
  // `expected` bytes (or, when 0, once it stops growing), checking every 200 microseconds.
  void save(const std::string& command, std::size_t expected) {
    std::filesystem::remove(export_path);
    if (!adapter->session().command(command)) fail("save command");
    std::uintmax_t previous = 0;
    for (int stable = 0; stable < (expected ? 1 : 50);) {
      std::this_thread::sleep_for(200us);
      std::error_code ec;
      const auto size = std::filesystem::file_size(export_path, ec);
      if (ec) continue;
      if (expected ? size == expected : size == previous && size > 0)
        ++stable;
      else
        stable = 0;
      previous = size;
    }
  }
  void save_export(std::size_t expected = 0) {
    save("*LA:DECODEREPORT:SAVE \"" + export_path.string() + "\"", expected);
  }
};

Stage& stage(RangeExport mode = RangeExport::DropsLast) {
  static std::unique_ptr<Stage> instance;
  static RangeExport current = RangeExport::DropsLast;
  if (!instance || current != mode) {
    instance.reset();
    instance = std::make_unique<Stage>(mode);
    current = mode;
  }
  return *instance;
}

// One exerciser page of 500 rows from the middle of the report, and the last page, which
// takes the whole report: the range export's write is one command (a page is a small file).
constexpr std::uint64_t PAGE_OFFSET = 100000;

void BM_ExerciserPage(benchmark::State& state) {
  const auto mode = static_cast<RangeExport>(state.range(0));
  Stage& s = stage(mode);
  const std::uint64_t offset = state.range(1) ? ROWS - 250 : PAGE_OFFSET;
  for (auto _ : state) {
    const auto page =
        s.adapter->query_transactions({.offset = offset, .limit = 500, .source = ReportSource::Exerciser});
    if (!page || page->rows.size() != std::min<std::uint64_t>(500, ROWS - offset)) {
      state.SkipWithError(page ? "short page" : page.error().message().c_str());
      return;
    }
  }
  state.SetLabel(std::string(mode == RangeExport::DropsLast ? "drops-last" : "keeps-last") +
                 (state.range(1) ? ", last page" : ", middle page"));
}

// The stand-in's own write of what an exerciser page asks for: 501 rows of the range, or the
// whole report, watched until the file has stopped growing.
void BM_ExerciserPageWrite(benchmark::State& state) {
  Stage& s = stage(static_cast<RangeExport>(state.range(0)));
  const std::string path = "\"" + s.export_path.string() + "\"";
  const std::string command = state.range(1)
                                  ? "*PX:REPORT:SAVE " + path + " -SAVEALL"
                                  : "*PX:REPORT:SAVE " + path + " -SAVERANGE " + std::to_string(PAGE_OFFSET) + " " +
                                        std::to_string(PAGE_OFFSET + 500) + " 0 8";
  for (auto _ : state) s.save(command, 0);
}

void BM_DecodeQueryEndToEnd(benchmark::State& state) {
  Stage& s = stage(static_cast<RangeExport>(state.range(0)));
  for (auto _ : state) {
    const auto page = s.adapter->query_transactions(QUERY);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
  }
}

void BM_DecodeStandInWrite(benchmark::State& state) {
  Stage& s = stage(static_cast<RangeExport>(state.range(0)));
  for (auto _ : state) s.save_export(s.export_text.size());
}

void BM_QueryEndToEnd(benchmark::State& state) {
  Stage& s = stage();
  const double baseline = static_cast<double>(proc_status_kib("VmRSS:"));
  reset_peak_rss();
  std::uint64_t matched = 0;
  for (auto _ : state) {
    const auto page = s.adapter->query_transactions(QUERY);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    matched = page->total_matched;
  }
  const double peak = static_cast<double>(proc_status_kib("VmHWM:")) - baseline;
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["peak_over_baseline_MiB"] = peak / 1024;
  state.counters["peak_per_export_size"] = peak * 1024 / static_cast<double>(s.export_text.size());
}

void BM_RowAndColumnCounts(benchmark::State& state) {
  Stage& s = stage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.adapter->detect_report(ReportSource::La));
    benchmark::DoNotOptimize(s.adapter->count_columns(ReportSource::La));
  }
}

void BM_StandInWrite(benchmark::State& state) {
  Stage& s = stage();
  for (auto _ : state) s.save_export(s.export_text.size());
  state.counters["export_MiB"] = static_cast<double>(s.export_text.size()) / (1 << 20);
}

void BM_ReadExportFile(benchmark::State& state) {
  Stage& s = stage();
  auto reader = make_system_export_files();
  for (auto _ : state) benchmark::DoNotOptimize(reader->read_text(s.export_path));
}

void BM_Parse(benchmark::State& state) {
  Stage& s = stage();
  for (auto _ : state) {
    ReportScanner scanner(s.export_text);
    std::vector<std::string_view> cells;
    std::uint64_t rows = 0;
    while (scanner.next(cells)) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}

void BM_ParseAndFilter(benchmark::State& state) {
  Stage& s = stage();
  for (auto _ : state) benchmark::DoNotOptimize(page_from_export(s.export_text, QUERY, ROWS));
}

void BM_GrepCountIgnoreCase(benchmark::State& state) {
  Stage& s = stage();
  std::string count;
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  for (auto _ : state) {
    const auto result = testing::run_process({"grep", "-c", "-i", NEEDLE, s.export_path.string()});
    count = result.out;
  }
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  const auto cpu_ms = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
  };
  state.counters["matched"] = std::stod(count);
  // The CPU column above is this process's; grep's own time is in its children's usage.
  state.counters["grep_cpu_ms"] = (cpu_ms(after) - cpu_ms(before)) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_QueryEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RowAndColumnCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadExportFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepCountIgnoreCase)->Unit(benchmark::kMillisecond);
// Side by side, the range export as the application writes it (0) and ideally (1): pages in
// the middle and at the end, and the decode-report query, each beside the stand-in's write.
BENCHMARK(BM_ExerciserPageWrite)->Unit(benchmark::kMillisecond)->ArgsProduct({{0}, {0, 1}})->Iterations(20);
BENCHMARK(BM_ExerciserPage)->Unit(benchmark::kMillisecond)->ArgsProduct({{0}, {0, 1}})->Iterations(20);
BENCHMARK(BM_DecodeStandInWrite)->Unit(benchmark::kMillisecond)->Arg(0)->Iterations(5);
BENCHMARK(BM_DecodeQueryEndToEnd)->Unit(benchmark::kMillisecond)->Arg(0)->Iterations(5);
BENCHMARK(BM_ExerciserPageWrite)->Unit(benchmark::kMillisecond)->ArgsProduct({{1}, {0, 1}})->Iterations(20);
BENCHMARK(BM_ExerciserPage)->Unit(benchmark::kMillisecond)->ArgsProduct({{1}, {0, 1}})->Iterations(20);
BENCHMARK(BM_DecodeStandInWrite)->Unit(benchmark::kMillisecond)->Arg(1)->Iterations(5);
BENCHMARK(BM_DecodeQueryEndToEnd)->Unit(benchmark::kMillisecond)->Arg(1)->Iterations(5);

}  // namespace
}  // namespace brisel

BENCHMARK_MAIN();

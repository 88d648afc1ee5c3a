// A filtered query over a report of two million rows, through the real client library and
// analyser-sim: refused under the default scan limit, read under a raised one, and read while
// holding little more than the one copy of the export that the scan needs. The bound here only
// catches a scan that keeps a second copy or a table of every row (the scan itself takes about
// 1.0x the export's size); the figures are the benchmark's (bench/core).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/adapter.h"
#include "core/loader.h"
#include "support/test_support.h"

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t ROWS = 2'000'000;

std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

std::unique_ptr<Adapter> connect(std::uint64_t max_scan_rows) {
  const auto library = ClientLibrary::load(library_path().string());
  if (!library) return nullptr;
  auto session = Session::open(*library, 0, SessionConfig::with_timeout_seconds(600));
  if (!session) return nullptr;
  return std::make_unique<Adapter>(std::move(*session), make_system_export_files(), max_scan_rows);
}

TEST(LargeScan, TwoMillionRowsAreReadUnderARaisedLimitHoldingOneCopyOfTheExport) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const auto capture = tmp.path() / "two-million.cap";
  const auto generated = run_process(
      {sim_path().string(), "--generate-capture", capture.string(), "--rows", std::to_string(ROWS)}, {.timeout = 600s});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet", "--open", capture.string()}, 600s)) << sim.error();
  const TransactionQuery query{.filters = {{std::nullopt, "EEPROM"}}, .source = ReportSource::La};

  {
    auto adapter = connect(MAX_SCAN_ROWS);
    ASSERT_TRUE(adapter);
    const auto refused = adapter->query_transactions(query);
    ASSERT_FALSE(refused);
    const auto* too_large = refused.error().as<err::ReportTooLargeToScan>();
    ASSERT_NE(too_large, nullptr) << refused.error().message();
    EXPECT_EQ(too_large->rows, ROWS);
    EXPECT_EQ(too_large->limit, MAX_SCAN_ROWS);
  }

  auto adapter = connect(ROWS);
  ASSERT_TRUE(adapter);
  const std::uint64_t baseline_kib = status_kib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const auto page = adapter->query_transactions(query);
  const std::uint64_t peak_kib = status_kib("VmHWM");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total_rows, ROWS);
  EXPECT_EQ(page->rows.size(), MAX_PAGE_ROWS);
  EXPECT_GT(page->total_matched, ROWS / 10);
  EXPECT_LT(page->total_matched, ROWS);
  for (const auto& row : page->rows) EXPECT_EQ(row.back(), "EEPROM page");

  // The export the scan read, written again to a file of its own to learn its size.
  const auto saved =
      adapter->export_report_and_wait({.path = (tmp.path() / "report.csv").string(), .source = ReportSource::La}, 600s);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->file.complete);
  const auto export_bytes = std::filesystem::file_size(tmp.path() / "report.csv");
  EXPECT_LE(static_cast<double>(peak_kib - baseline_kib) * 1024, 1.6 * static_cast<double>(export_bytes))
      << "peak " << peak_kib << " KiB over a baseline of " << baseline_kib << " KiB; export " << export_bytes
      << " bytes";
}

}  // namespace
}  // namespace brisel::testing

// The same operations as the MCP benchmark, through the core directly: the floor that the
// server's own overhead is measured against. Prints one JSON object of latencies.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/adapter.h"
#include "core/loader.h"
#include "core/session.h"
#include "latency.h"

namespace {

using brisel::bench::Latency;
using brisel::bench::measure_latency;

// Messages go to stderr, which leaves stdout for the JSON object alone. std::exit does not unwind
// main, so the destructors of its locals do not run after a failure.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "core_baseline: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: mcp_core_baseline LIBRARY CAPTURE ITERATIONS");
  // Text that is not a number gives 0: the five warm-up calls still run, and each figure prints as
  // 0.0.
  const int iterations = std::atoi(argv[3]);
  auto library = brisel::ClientLibrary::load(std::string(argv[1]));
  if (!library) fail(library.error().message());
  auto session = brisel::Session::open(*library, 0, brisel::SessionConfig::with_timeout_seconds(30));
  if (!session) fail(session.error().message());
  brisel::Adapter adapter(std::move(*session), brisel::make_system_export_files());
  if (auto opened = adapter.open_capture(argv[2]); !opened) fail(opened.error().message());

  Latency status = measure_latency(iterations, [&] {
    if (auto s = adapter.capture_status(); !s) fail(s.error().message());
  });
  brisel::TransactionQuery query;
  query.limit = 500;
  Latency page = measure_latency(iterations, [&] {
    auto p = adapter.query_transactions(query);
    if (!p) fail(p.error().message());
    // The capture must hold at least 500 transactions: with 499 the run ends here, since a shorter
    // page would not be the work that query_500 reports.
    if (p->rows.size() != 500) fail("short page");
  });
  // Closed outside both timed loops and before printing, so a failed close leaves no figures on
  // stdout.
  if (auto closed = adapter.close_capture(true); !closed) fail(closed.error().message());
  std::printf(
      "{\"capture_status\":{\"median_us\":%.1f,\"mean_us\":%.1f},\"query_500\":{\"median_us\":%.1f,\"mean_us\":%.1f}}"
      "\n",
      status.median_us, status.mean_us, page.median_us, page.mean_us);
  return 0;
}

// Median and mean latency of an operation repeated in a loop, shared by the MCP benchmark's
// helper programs so that the server and the core are timed the same way.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace brisel::bench {

struct Latency {
  double median_us;
  double mean_us;
};

/// Runs `op` five times to warm up, then `iterations` times timed one by one.
template <class Op>
Latency measure_latency(int iterations, Op op) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 5; ++i) op();
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = Clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  return {us[us.size() / 2], sum / static_cast<double>(us.size())};
}

}  // namespace brisel::bench

// The scan limits an operator may set: at least one row, and no more than memory could scan.
#include <gtest/gtest.h>

#include "core/platform.h"
#include "core/scan_limit.h"

namespace brisel {
namespace {

TEST(ScanLimit, FromOneRowToWhatMemoryCanHold) {
  EXPECT_EQ(scan_limit_refusal(0), "must be at least 1, got 0");
  EXPECT_EQ(scan_limit_refusal(1), std::nullopt);
  EXPECT_EQ(scan_limit_refusal(MAX_SCAN_ROWS), std::nullopt);
  EXPECT_EQ(scan_limit_refusal(2'000'000), std::nullopt);
  const auto memory = platform::physical_memory_bytes();
  ASSERT_TRUE(memory);
  const std::uint64_t most = *memory / SMALLEST_EXPORT_ROW_BYTES;
  EXPECT_EQ(scan_limit_refusal(most), std::nullopt);
  const auto refusal = scan_limit_refusal(most + 1);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("is beyond what this machine's memory can scan: ")) << *refusal;
  EXPECT_TRUE(refusal->ends_with("; at most " + std::to_string(most))) << *refusal;
  EXPECT_TRUE(scan_limit_refusal(UINT64_MAX));
}

}  // namespace
}  // namespace brisel

// The check of a scan limit an operator sets.
#include "core/scan_limit.h"

#include "core/platform.h"

namespace brisel {

std::optional<std::string> scan_limit_refusal(std::uint64_t rows) {
  if (rows == 0) return "must be at least 1, got 0";
  const auto memory = platform::physical_memory_bytes();
  if (!memory) return std::nullopt;
  const std::uint64_t fits = *memory / SMALLEST_EXPORT_ROW_BYTES;
  if (rows <= fits) return std::nullopt;
  return "is beyond what this machine's memory can scan: " + std::to_string(rows) + " rows take at least " +
         std::to_string(SMALLEST_EXPORT_ROW_BYTES) + " bytes each in an export, and the machine has " +
         std::to_string(*memory) + " bytes; at most " + std::to_string(fits);
}

}  // namespace brisel

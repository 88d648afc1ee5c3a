// Bytes to a C stream, written whole and flushed: where each platform's text output ends.
#pragma once

#include <cstdio>
#include <expected>
#include <string_view>
#include <system_error>

namespace brisel {

/// Writes every byte of `bytes` to `stream` and flushes it; the system's reason on a failure
/// (a full disk, a closed pipe), with the stream's error flag cleared for the next write.
[[nodiscard]] std::expected<void, std::error_code> write_bytes(std::FILE* stream, std::string_view bytes);

}  // namespace brisel

// Bytes to a C stream, written whole and flushed.
#include "core/stream_bytes.h"

#include <cerrno>

namespace brisel {

std::expected<void, std::error_code> write_bytes(std::FILE* stream, std::string_view bytes) {
  errno = 0;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  if (written && std::fflush(stream) == 0 && !std::ferror(stream)) return {};
  const int reason = errno;
  std::clearerr(stream);
  return std::unexpected(std::error_code(reason, std::generic_category()));
}

}  // namespace brisel

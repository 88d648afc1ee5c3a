// Server-Sent Events and chunk framing.
#include "mcp/http/sse.h"

#include <cstdio>

namespace brisel::mcp::http {

std::string sse_event(std::string_view json) {
  // The server writes each message on one line, so one data field carries it whole.
  std::string out;
  out.reserve(json.size() + 24);
  out += "event: message\ndata: ";
  out += json;
  out += "\n\n";
  return out;
}

std::string chunk(std::string_view bytes) {
  char size[24];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out(size, static_cast<std::size_t>(length));
  out += bytes;
  out += "\r\n";
  return out;
}

}  // namespace brisel::mcp::http

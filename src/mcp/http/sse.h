// Server-Sent Events framing of the messages of one request's stream.
#pragma once

#include <string>
#include <string_view>

namespace brisel::mcp::http {

/// One `message` event carrying `json` (one line of JSON text, as the server writes it).
std::string sse_event(std::string_view json);

/// One chunk of a chunked body: its size in hexadecimal, the bytes, CRLF.
std::string chunk(std::string_view bytes);
/// The chunk that ends a chunked body.
inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

}  // namespace brisel::mcp::http

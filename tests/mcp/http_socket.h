// The operating system's side of the tests' HTTP client: one loopback TCP connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brisel::testing::socket_io {

/// A connected socket, or NONE.
using Handle = std::intptr_t;
inline constexpr Handle NONE = -1;

/// A connection to 127.0.0.1:`port`; NONE when it cannot be made.
Handle connect_loopback(std::uint16_t port);
void close(Handle socket);
/// Closes with a reset (no orderly end), as a client that crashes does.
void reset(Handle socket);
/// Sends some of the bytes; how many, or 0 or less on an error.
long send_some(Handle socket, const char* bytes, std::size_t size);
/// True when a read would not block within `timeout` (bytes, the end, or an error).
bool readable(Handle socket, std::chrono::milliseconds timeout);
/// Reads what has arrived; how many bytes, 0 at the end, less on an error.
long receive(Handle socket, char* bytes, std::size_t size);
/// True when the peer ends the connection within `timeout`, nothing being read.
bool hung_up(Handle socket, std::chrono::milliseconds timeout);

}  // namespace brisel::testing::socket_io

// The tests' HTTP client on Winsock.
#include "http_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace brisel::testing::socket_io {
namespace {

// Winsock is started once for the test program and left running until it ends.
const bool winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

SOCKET native(Handle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

Handle connect_loopback(std::uint16_t port) {
  if (!winsock_started) return NONE;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return NONE;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    return NONE;
  }
  return static_cast<Handle>(s);
}

void close(Handle socket) { ::closesocket(native(socket)); }

void reset(Handle socket) {
  const linger abort{1, 0};
  ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  close(socket);
}

long send_some(Handle socket, const char* bytes, std::size_t size) {
  return ::send(native(socket), bytes, static_cast<int>(size), 0);
}

bool readable(Handle socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD watch{native(socket), POLLRDNORM, 0};
  return ::WSAPoll(&watch, 1, static_cast<INT>(timeout.count())) > 0;
}

long receive(Handle socket, char* bytes, std::size_t size) {
  return ::recv(native(socket), bytes, static_cast<int>(size), 0);
}

// Winsock has no POLLRDHUP: the end shows as an error or hang-up, or as nothing to peek at.
// Answers waiting unread hide an orderly end behind them.
bool hung_up(Handle socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD watch{native(socket), POLLRDNORM, 0};
  const int ready = ::WSAPoll(&watch, 1, static_cast<INT>(timeout.count()));
  if (ready < 0 || (watch.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte;
  return ready > 0 && ::recv(native(socket), &byte, 1, MSG_PEEK) <= 0;
}

}  // namespace brisel::testing::socket_io

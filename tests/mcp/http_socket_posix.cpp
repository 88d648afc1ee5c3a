// The tests' HTTP client on POSIX sockets.
#include "http_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisel::testing::socket_io {

Handle connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NONE;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return NONE;
  }
  return fd;
}

void close(Handle socket) { ::close(static_cast<int>(socket)); }

void reset(Handle socket) {
  const linger abort{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(socket);
}

long send_some(Handle socket, const char* bytes, std::size_t size) {
  return ::send(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL);
}

bool readable(Handle socket, std::chrono::milliseconds timeout) {
  pollfd watch{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&watch, 1, static_cast<int>(timeout.count())) > 0;
}

long receive(Handle socket, char* bytes, std::size_t size) { return ::recv(static_cast<int>(socket), bytes, size, 0); }

bool hung_up(Handle socket, std::chrono::milliseconds timeout) {
  pollfd watch{static_cast<int>(socket), POLLRDHUP, 0};
  return ::poll(&watch, 1, static_cast<int>(timeout.count())) == 1 &&
         (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace brisel::testing::socket_io

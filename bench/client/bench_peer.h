// The application's side of the client benchmarks: a forked process that holds the presence
// segment, listens where QLocalSocket looks, and answers each command at once.
#pragma once

#include "client/wire_protocol.h"

#include <QSharedMemory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace brisel::bench {

inline sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

/// The bytes that answer one command.
using Answerer = std::function<QByteArray(const wire::Command&)>;

/// A peer process serving one connection after another at `path` until it is stopped.
class BenchPeer {
 public:
  /// Forks the peer; call before this process touches Qt or loads the library. Returns once
  /// the peer listens.
  BenchPeer(const std::string& path, Answerer answer) {
    int ready[2];
    int stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      serve(path, answer, ready[1], stop[0]);
      std::_Exit(0);
    }
    ::close(stop[0]);
    stop_fd_ = stop[1];
    char byte;
    if (::read(ready[0], &byte, 1) != 1) std::exit(1);
  }

  /// Stops the peer and waits for it; it removes its presence segment on the way out.
  ~BenchPeer() {
    ::close(stop_fd_);
    ::waitpid(pid_, nullptr, 0);
  }

  BenchPeer(const BenchPeer&) = delete;
  BenchPeer& operator=(const BenchPeer&) = delete;

 private:
  // Returns normally so that the presence segment is removed (a SysV segment outlives a
  // killed process).
  static void serve(const std::string& path, const Answerer& answer, int ready_fd, int stop_fd) {
    QSharedMemory presence(QStringLiteral("Corva_KR40"));
    presence.create(1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = socket_address(path);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      std::perror("peer");
      std::_Exit(1);
    }
    (void)!::write(ready_fd, "r", 1);
    while (true) {
      pollfd watch[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0 || watch[1].revents) break;
      const int fd = ::accept(listener, nullptr, nullptr);
      QByteArray inbox;
      char chunk[4096];
      ssize_t got;
      while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        inbox.append(chunk, int(got));
        while (const auto command = wire::take_command(inbox)) write_all(fd, answer(*command));
      }
      ::close(fd);
    }
    ::close(listener);
    ::unlink(path.c_str());
  }

  static void write_all(int fd, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
      if (n <= 0) return;
      done += n;
    }
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1;
};

}  // namespace brisel::bench

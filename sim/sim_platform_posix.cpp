// The stand-in's operating-system services on POSIX.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cerrno>

#include "sim/sim_platform.h"

namespace brisel::sim::platform {
namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

int open_export_file(const std::filesystem::path& path, bool emptied) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (emptied ? O_TRUNC : 0), 0644);
}

bool empty_file(int file) {
  for (;;) {
    if (::ftruncate(file, 0) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::FILE* open_binary_for_writing(const std::filesystem::path& path) { return std::fopen(path.c_str(), "wb"); }

long write_some(int file, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t written = ::write(file, data, size);
    if (written < 0 && errno == EINTR) continue;
    return static_cast<long>(written);
  }
}

void close_file(int file) {
  if (file >= 0) ::close(file);
}

// A new file is a new inode, hence a new key. It is made before the old one goes, so it
// cannot be given the old one's inode.
bool renew_key_file(const QString& path) {
  QByteArray pattern = QFile::encodeName(path) + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  ::close(fd);
  if (::rename(pattern.constData(), QFile::encodeName(path).constData()) != 0) {
    ::unlink(pattern.constData());
    return false;
  }
  return true;
}

bool peer_has_hung_up(QLocalSocket* socket) {
  const qintptr fd = socket->socketDescriptor();
  if (fd < 0) return true;
  char byte;
  const ssize_t n = ::recv(static_cast<int>(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// SIGINT and SIGTERM end the event loop from inside it, through a pipe the loop watches.
bool quit_on_stop_requests() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(),
                   [] { QCoreApplication::quit(); });
  return true;
}

const char* stop_requests() { return "SIGINT or SIGTERM"; }

std::filesystem::path path_from_text(const std::string& text) { return text; }

}  // namespace brisel::sim::platform

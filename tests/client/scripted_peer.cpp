// The scripted application peer: plain POSIX sockets, so the test controls every byte.
#include "scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brisel::testing {
namespace {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, int(wait.count())) > 0;
}

}  // namespace

ScriptedPeer::ScriptedPeer(const std::string& name, bool present, int backlog) : path_(temp_dir() + "/" + name) {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path_);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, backlog) != 0) {
    throw std::runtime_error("cannot listen at " + path_ + ": " + std::strerror(errno));
  }
  if (present) {
    presence_ = std::make_unique<sim::PresenceSegment>(QString::fromStdString(name));
    QString error;
    if (presence_->take(&error) != sim::PresenceSegment::Outcome::Held) {
      throw std::runtime_error(error.toStdString());
    }
  }
}

ScriptedPeer::~ScriptedPeer() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::unlink(path_.c_str());
}

bool ScriptedPeer::accept(std::chrono::milliseconds wait) {
  if (!readable(listen_fd_, wait)) return false;
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  inbox_.clear();
  return conn_fd_ >= 0;
}

bool ScriptedPeer::connection_pending() { return readable(listen_fd_, std::chrono::milliseconds(0)); }

bool ScriptedPeer::fill(std::chrono::milliseconds wait) {
  if (conn_fd_ < 0 || !readable(conn_fd_, wait)) return false;
  char chunk[4096];
  const ssize_t got = ::read(conn_fd_, chunk, sizeof chunk);
  if (got <= 0) return false;
  inbox_.append(chunk, int(got));
  return true;
}

std::optional<wire::Command> ScriptedPeer::read_command(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (auto command = wire::take_command(inbox_)) return command;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

QByteArray ScriptedPeer::take_raw(std::chrono::milliseconds wait, qsizetype at_least) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (inbox_.size() < at_least) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  QByteArray out;
  out.swap(inbox_);
  return out;
}

bool ScriptedPeer::wait_for_eof(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (conn_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(conn_fd_, left)) return false;
    char chunk[4096];
    if (::read(conn_fd_, chunk, sizeof chunk) <= 0) return true;
  }
  return false;
}

void ScriptedPeer::send(const QByteArray& bytes) {
  qsizetype done = 0;
  while (conn_fd_ >= 0 && done < bytes.size()) {
    const ssize_t put = ::send(conn_fd_, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
    if (put <= 0) return;
    done += put;
  }
}

void ScriptedPeer::drop_connection() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

int ScriptedPeer::connect_from_outside() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_un address = address_of(path_);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

}  // namespace brisel::testing

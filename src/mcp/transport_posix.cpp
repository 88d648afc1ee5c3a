// The transport on POSIX systems: standard input and output as file descriptors, waited on
// with poll(2).
#include "mcp/transport_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace brisel::mcp {

FdLineSource::FdLineSource(int fd, std::size_t max_line) : ChunkedLineSource(max_line), fd_(fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = wake[0];
    wake_write_ = wake[1];
  }
}

FdLineSource::~FdLineSource() {
  for (int fd : {wake_read_, wake_write_})
    if (fd >= 0) ::close(fd);
}

void FdLineSource::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &byte, 1);
}

std::size_t FdLineSource::read_some(char* data, std::size_t size) {
  for (;;) {
    // The input and the wake-up pipe at once; a wake-up ends the reading.
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(watched, wake_read_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (wake_read_ >= 0 && (watched[1].revents & POLLIN)) return 0;
    ssize_t n = ::read(fd_, data, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // The input shares a non-blocking description with the output (one socket for both):
    // wait again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) failure_ = std::string("could not read standard input: ") + std::strerror(errno);
    return 0;
  }
}

FdMessageSink::FdMessageSink(int fd, int input_fd) : fd_(fd), input_fd_(input_fd) {
  // Only a pipe or a socket: a terminal's description is shared with the shell around us.
  struct stat info {};
  if (input_fd_ < 0 || ::fstat(fd_, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return;
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool FdMessageSink::wait_writable() {
  using Clock = std::chrono::steady_clock;
  const auto give_up_at = Clock::now() + HUNG_UP_WRITE_GRACE;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {input_fd_, POLLRDHUP, 0}};
    const bool watch_input = input_fd_ >= 0 && !input_hung_up_;
    int timeout_ms = -1;
    if (input_hung_up_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - Clock::now()).count();
      if (left <= 0) return false;
      timeout_ms = static_cast<int>(left);
    }
    int ready = ::poll(fds, watch_input ? 2 : 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return false;  // the grace ran out
    if (watch_input && (fds[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) input_hung_up_ = true;
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) return true;  // writev says which
  }
}

bool FdMessageSink::write(std::string_view message) {
  // The message and its line feed go out in one call where the pipe takes them, without
  // copying a large answer just to append one byte.
  static const char LINE_FEED = '\n';
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  if (abandoned_) return true;
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {const_cast<char*>(&LINE_FEED), 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = ::writev(fd_, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_writable()) continue;
      // Part of a message may be out; the client that hung up will not read the rest.
      abandoned_ = true;
      return true;
    }
    if (n <= 0) {
      broken_ = true;
      failure_ =
          std::string("could not write standard output: ") + (n < 0 ? std::strerror(errno) : "it takes nothing more");
      return false;
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

std::optional<std::string> FdMessageSink::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

StandardStreams open_standard_streams() {
  return {std::make_unique<FdLineSource>(STDIN_FILENO), std::make_unique<FdMessageSink>(STDOUT_FILENO, STDIN_FILENO)};
}

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace brisel::mcp

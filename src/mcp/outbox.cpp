// The writing thread of queued progress and the answers behind it.
#include "mcp/outbox.h"

#include <algorithm>

namespace brisel::mcp {

Outbox::Outbox(Write write, Wanted wanted) : write_(std::move(write)), wanted_(std::move(wanted)) {}

Outbox::~Outbox() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Outbox::holds(Reply* request) const {
  return writing_ == request ||
         std::ranges::any_of(queue_, [request](const Entry& entry) { return entry.request == request; });
}

void Outbox::progress(Reply* request, std::string message) {
  {
    std::lock_guard lock(mutex_);
    auto waiting = std::ranges::find_if(
        queue_, [request](const Entry& entry) { return entry.request == request && !entry.answer; });
    if (waiting != queue_.end()) {
      waiting->message = std::move(message);
      return;
    }
    queue_.push_back({request, std::move(message), false, nullptr});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void Outbox::answer(Reply* request, const std::string& message) {
  std::unique_lock lock(mutex_);
  if (!holds(request)) {
    lock.unlock();
    write_(message);
    return;
  }
  bool written = false;
  queue_.push_back({request, message, true, &written});
  changed_.notify_all();
  changed_.wait(lock, [&] { return written; });
}

void Outbox::withdraw(Reply* request) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [request](const Entry& entry) { return entry.request == request && !entry.answer; });
}

void Outbox::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to write
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    if (!entry.answer && !wanted_(*entry.request)) continue;
    writing_ = entry.request;
    lock.unlock();
    write_(entry.message);
    lock.lock();
    writing_ = nullptr;
    if (entry.written) *entry.written = true;
    changed_.notify_all();
  }
}

}  // namespace brisel::mcp

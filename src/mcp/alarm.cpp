// The alarm's thread sleeps until the earliest callback is due, or until an earlier one comes.
#include "mcp/alarm.h"

#include <utility>
#include <vector>

namespace brisel::mcp {

std::expected<std::unique_ptr<Alarm>, std::string> Alarm::start(const ThreadStarter& start_thread) {
  std::unique_ptr<Alarm> alarm(new Alarm());
  auto thread = start_thread([raw = alarm.get()] { raw->run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  alarm->thread_ = std::move(*thread);
  return alarm;
}

Alarm::~Alarm() {
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(due_);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // What the callbacks hold goes with them, here and not on the alarm's thread.
}

void Alarm::at(Clock::time_point when, std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(when, std::move(callback));
  }
  wake_.notify_all();
}

void Alarm::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !due_.empty(); });
      continue;
    }
    const auto first = due_.begin()->first;
    if (Clock::now() < first) {
      wake_.wait_until(lock, first);
      continue;
    }
    std::vector<std::function<void()>> ready;
    while (!due_.empty() && due_.begin()->first <= Clock::now()) {
      ready.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    lock.unlock();
    for (auto& callback : ready) callback();
    ready.clear();  // released before the lock is taken again
    lock.lock();
  }
}

}  // namespace brisel::mcp

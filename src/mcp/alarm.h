// One thread that runs callbacks when they fall due, for what must happen a little later
// without holding a blocking thread: a poll of a working task answered once a short hold has
// passed, unless the task ends first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/worker_pool.h"

namespace brisel::mcp {

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;
  /// An alarm with its thread running, or why the thread could not be started.
  static std::expected<std::unique_ptr<Alarm>, std::string> start(const ThreadStarter& start_thread = start_std_thread);
  /// Ends the thread; callbacks not yet due are dropped without running.
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  /// Runs `callback` on the alarm's thread once `when` has come.
  void at(Clock::time_point when, std::function<void()> callback);

 private:
  Alarm() = default;
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brisel::mcp

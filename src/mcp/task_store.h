// Long tool calls kept as tasks: each begins working, ends once (with the call's outcome, or
// cancelled), is kept for its time to live and is then forgotten. How a task is shown on the
// wire is each revision's business (task_wire.h); this is the bookkeeping both share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/engine.h"
#include "mcp/mcp_error.h"

namespace brisel::mcp {

enum class TaskStatus { Working, Completed, Failed, Cancelled };
/// The status as the wire names it: "working", "completed", ...
std::string_view task_status_name(TaskStatus status);
inline bool is_terminal(TaskStatus status) { return status != TaskStatus::Working; }

/// What a task shows of itself at one moment.
struct TaskView {
  std::string id;
  TaskStatus status = TaskStatus::Working;
  std::string status_message;  ///< empty: none
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point last_updated_at;
  std::chrono::milliseconds ttl{0};
  std::chrono::milliseconds poll_interval{0};
};

/// How a task's call ended: the result's JSON text, or its JSON-RPC error.
using TaskOutcome = std::expected<std::string, ProtocolError>;

/// A task as it ended: its view, and the outcome unless it was cancelled (or ran out of time).
/// The outcome is shared, not copied: it may hold a whole page of rows, and every poll of an
/// ended task takes a snapshot.
struct EndedTask {
  TaskView view;
  std::shared_ptr<const TaskOutcome> outcome;
  bool expired = false;  ///< its time to live ran out before it ended
};

class Task {
 public:
  using Ended = std::function<void(const EndedTask&)>;

  Task(std::string id, std::chrono::milliseconds ttl, std::chrono::milliseconds poll_interval,
       std::chrono::steady_clock::time_point expires);

  const std::string& id() const { return id_; }
  TaskView view() const;
  /// The view and, once ended, the outcome.
  EndedTask snapshot() const;
  std::chrono::steady_clock::time_point expires() const { return expires_; }
  /// What the task's work watches: set by a cancellation, and by the end of its time to live.
  CallCancellation& cancellation() { return cancellation_; }

  /// A step of the work, shown as the status message while it is working.
  void note(std::string message);
  /// The work has ended with `outcome`; counts only while the task is working. A task whose
  /// time to live ran out meanwhile ends cancelled.
  void finish(TaskOutcome outcome);
  /// Ends a working task as cancelled and gives its work up; false when it had ended already.
  bool cancel(std::string message);
  /// Runs `ended` once the task has ended: at once when it has (giving 0), else when it does
  /// (giving the key that forget_waiter takes).
  std::uint64_t when_ended(Ended ended);
  /// `ended` of that key is no longer wanted: it never runs.
  void forget_waiter(std::uint64_t key);
  /// Its time to live has run out: a working task ends cancelled (its work stops by itself).
  void expire();

 private:
  /// False when the task had ended already.
  bool end(TaskStatus status, std::shared_ptr<const TaskOutcome> outcome, std::string message, bool expired);

  const std::string id_;
  const std::chrono::system_clock::time_point created_at_;
  const std::chrono::milliseconds ttl_;
  const std::chrono::milliseconds poll_interval_;
  const std::chrono::steady_clock::time_point expires_;
  CallCancellation cancellation_;
  mutable std::mutex mutex_;
  TaskStatus status_ = TaskStatus::Working;
  std::string status_message_;
  std::chrono::system_clock::time_point last_updated_at_;
  std::shared_ptr<const TaskOutcome> outcome_;
  bool expired_ = false;
  std::uint64_t last_waiter_ = 0;
  std::map<std::uint64_t, Ended> waiting_;
};

using TaskPtr = std::shared_ptr<Task>;

/// The limits of one store.
struct TaskLimits {
  /// Tasks kept at once, working or ended; the oldest ended one makes room for a new one.
  std::size_t kept = 256;
  std::chrono::milliseconds default_ttl = std::chrono::hours(1);
  std::chrono::milliseconds longest_ttl = std::chrono::hours(24);
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
  /// Tasks in one page of a listing.
  std::size_t page = 100;
  /// How long a poll of a working task waits for it to end before it is answered: a short
  /// call then tells its end at the first poll, instead of after a poll interval.
  std::chrono::milliseconds poll_hold = std::chrono::milliseconds(100);
};

/// One client's tasks (a session's, or everybody's where clients share the server). Tasks past
/// their time to live are forgotten whenever the store is used; their work has given the
/// engine up by itself at that moment.
class TaskStore {
 public:
  explicit TaskStore(TaskLimits limits = {});
  /// Cancels whatever still works: nobody is left to fetch it.
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  /// A new working task; `requested_ttl` is kept within the limits. Refused when every kept
  /// task is still working.
  std::expected<TaskPtr, ProtocolError> create(std::optional<std::chrono::milliseconds> requested_ttl);
  /// The task of `id`, or the refusal naming whether it never was or has run out of time.
  std::expected<TaskPtr, ProtocolError> find(std::string_view id);

  struct Page {
    std::vector<TaskView> tasks;
    std::optional<std::string> next_cursor;
  };
  /// Tasks in the order they were made, from `cursor` (one given by an earlier page) on.
  std::expected<Page, ProtocolError> list(const std::optional<std::string>& cursor);

  /// Forgets a task whose work never began (its call was refused after all).
  void discard(const TaskPtr& task);
  /// Cancels every task still working.
  void cancel_all(const std::string& message);

  const TaskLimits& limits() const { return limits_; }

 private:
  void forget_expired(std::chrono::steady_clock::time_point now);

  const TaskLimits limits_;
  std::mutex mutex_;
  std::uint64_t next_sequence_ = 0;
  std::map<std::uint64_t, TaskPtr> tasks_;  ///< by the order they were made
  std::deque<std::string> expired_ids_;     ///< the latest forgotten, to say why a lookup fails
};

/// A task id nobody can guess: 122 random bits from OpenSSL's generator, as a version 4 UUID;
/// empty when the generator fails.
std::optional<std::string> new_task_id();

}  // namespace brisel::mcp

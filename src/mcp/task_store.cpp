// Task bookkeeping: one lock per task for its state, one per store for the set of tasks.
#include "mcp/task_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include <openssl/rand.h>

namespace brisel::mcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Both ways of running out of time, finish called too late and expire, end a task with this same
// text.
constexpr std::string_view EXPIRED_MESSAGE = "The task's time to live ran out before it ended.";

ProtocolError not_retrievable(std::string_view why) {
  return plain_error(rpc_code::INVALID_PARAMS, "Failed to retrieve task: " + std::string(why));
}

}  // namespace

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Working:
      return "working";
    case TaskStatus::Completed:
      return "completed";
    case TaskStatus::Failed:
      return "failed";
    case TaskStatus::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the four enumerators; each named status has returned by now.
  return "failed";
}

// Sixteen random bytes become 32 lowercase hex digits and four dashes, 36 characters in all. A
// generator failure gives nullopt instead of a predictable id, and create turns that into an
// internal error.
std::optional<std::string> new_task_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  // The high four bits are replaced and the low four stay random: 0xAB becomes 0x4B, so the third
  // group starts with '4'. In byte 8 only the top two bits are fixed: 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 9562 variant
  std::string id;
  id.reserve(36);
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += DIGITS[bytes[i] >> 4];
    id += DIGITS[bytes[i] & 0x0F];
  }
  return id;
}

// expires is on the steady clock, so a change of the wall clock cannot shorten or stretch a task's
// life; created_at_ is wall time, for display. last_updated_at_ copies created_at_, which works
// because created_at_ is declared earlier in the class and so is initialised first.
Task::Task(std::string id, milliseconds ttl, milliseconds poll_interval, steady_clock::time_point expires)
    : id_(std::move(id)),
      created_at_(system_clock::now()),
      ttl_(ttl),
      poll_interval_(poll_interval),
      expires_(expires),
      last_updated_at_(created_at_) {
  cancellation_.expire_at(expires_);
}

TaskView Task::view() const {
  std::lock_guard lock(mutex_);
  return {id_, status_, status_message_, created_at_, last_updated_at_, ttl_, poll_interval_};
}

EndedTask Task::snapshot() const {
  std::lock_guard lock(mutex_);
  return {{id_, status_, status_message_, created_at_, last_updated_at_, ttl_, poll_interval_}, outcome_, expired_};
}

void Task::note(std::string message) {
  std::lock_guard lock(mutex_);
  // A late note must not overwrite the message that end stored.
  if (status_ != TaskStatus::Working) return;
  status_message_ = std::move(message);
  last_updated_at_ = system_clock::now();
}

void Task::finish(TaskOutcome outcome) {
  // The deadline is checked before the outcome is looked at, so a call that finishes too late
  // loses its result even if nobody has used the store since.
  if (steady_clock::now() >= expires_) {
    end(TaskStatus::Cancelled, nullptr, std::string(EXPIRED_MESSAGE), true);
    return;
  }
  const TaskStatus status = outcome ? TaskStatus::Completed : TaskStatus::Failed;
  // The message is copied out before outcome is moved into the shared pointer on the next line.
  std::string message = outcome ? std::string() : outcome.error().message;
  end(status, std::make_shared<const TaskOutcome>(std::move(outcome)), std::move(message), false);
}

bool Task::cancel(std::string message) {
  // Ended first, then given up: the work, woken by the cancellation, ends at once with what it
  // has, and must find the task cancelled already.
  if (!end(TaskStatus::Cancelled, nullptr, std::move(message), false)) return false;
  cancellation_.cancel();
  return true;
}

// The one place where a task leaves Working. finish, cancel and expire may race here from
// different threads; the first to take the lock decides the ending, and the others get false and
// change nothing.
bool Task::end(TaskStatus status, std::shared_ptr<const TaskOutcome> outcome, std::string message, bool expired) {
  std::map<std::uint64_t, Ended> waiting;
  EndedTask ended;
  {
    std::lock_guard lock(mutex_);
    if (status_ != TaskStatus::Working) return false;  // a task ends once
    status_ = status;
    status_message_ = std::move(message);
    last_updated_at_ = system_clock::now();
    outcome_ = std::move(outcome);
    expired_ = expired;
    // Taking the whole map under the lock means each waiter runs at most once, and one registered
    // later sees the ended status in when_ended.
    waiting.swap(waiting_);
    ended = {{id_, status_, status_message_, created_at_, last_updated_at_, ttl_, poll_interval_}, outcome_, expired_};
  }
  // Outside the lock: a waiter answers its request, which may wait for the output.
  for (const auto& [key, one] : waiting) one(ended);
  return true;
}

// Checking the status and storing the callback under one lock leaves no gap in which the task
// could end unnoticed. Keys start at 1, so 0 is free to mean that the callback has already run.
std::uint64_t Task::when_ended(Ended ended) {
  {
    std::lock_guard lock(mutex_);
    if (status_ == TaskStatus::Working) {
      waiting_.emplace(++last_waiter_, std::move(ended));
      return last_waiter_;
    }
  }
  // The lock is released first because snapshot takes it again and the mutex is not recursive. An
  // ended task never changes, so nothing can slip in between.
  ended(snapshot());
  return 0;
}

void Task::forget_waiter(std::uint64_t key) {
  // Declared before the lock, so the callback and whatever it captured are destroyed after the
  // mutex is released.
  Ended dropped;
  std::lock_guard lock(mutex_);
  if (auto it = waiting_.find(key); it != waiting_.end()) {
    dropped = std::move(it->second);
    waiting_.erase(it);
  }
}

void Task::expire() { end(TaskStatus::Cancelled, nullptr, std::string(EXPIRED_MESSAGE), true); }

TaskStore::TaskStore(TaskLimits limits) : limits_(limits) {}

TaskStore::~TaskStore() { cancel_all("The server is ending."); }

void TaskStore::forget_expired(steady_clock::time_point now) {
  // Expired tasks are collected here and ended after the store's lock is released, because expire
  // runs the waiters.
  std::vector<TaskPtr> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // A task whose deadline is exactly now counts as expired, the same boundary that finish
      // uses.
      if (it->second->expires() > now) {
        ++it;
        continue;
      }
      expired_ids_.push_back(it->second->id());
      // The remembered ids are bounded too; past the limit the oldest is dropped, and a lookup of
      // it then says "not found".
      if (expired_ids_.size() > limits_.kept) expired_ids_.pop_front();
      expired.push_back(std::move(it->second));
      it = tasks_.erase(it);
    }
  }
  for (const TaskPtr& task : expired) task->expire();
}

std::expected<TaskPtr, ProtocolError> TaskStore::create(std::optional<milliseconds> requested_ttl) {
  const auto now = steady_clock::now();
  forget_expired(now);
  auto id = new_task_id();
  if (!id)
    return std::unexpected(plain_error(rpc_code::INTERNAL_ERROR, "Internal error: no random task id could be made"));
  // With the default limits a request for 48 hours becomes 24, and no request gives one hour. A
  // TTL of 0 is allowed: such a task is forgotten at the next use of the store.
  const milliseconds ttl =
      std::clamp(requested_ttl.value_or(limits_.default_ttl), milliseconds(0), limits_.longest_ttl);
  std::lock_guard lock(mutex_);
  // The search below calls view, which takes a task's lock while the store's is held. Code holding
  // a task's lock must therefore never reach for the store's. A task dropped here is not added to
  // expired_ids_.
  if (tasks_.size() >= limits_.kept) {
    // The oldest ended task makes room; working ones are never dropped.
    auto ended =
        std::ranges::find_if(tasks_, [](const auto& entry) { return is_terminal(entry.second->view().status); });
    if (ended == tasks_.end())
      return std::unexpected(
          invalid_request(std::to_string(limits_.kept) +
                          " tasks are kept and every one is still working; cancel one or wait for one "
                          "to end"));
    tasks_.erase(ended);
  }
  auto task = std::make_shared<Task>(std::move(*id), ttl, limits_.poll_interval, now + ttl);
  tasks_.emplace(next_sequence_++, task);
  return task;
}

std::expected<TaskPtr, ProtocolError> TaskStore::find(std::string_view id) {
  forget_expired(steady_clock::now());
  std::lock_guard lock(mutex_);
  for (const auto& [sequence, task] : tasks_)
    if (task->id() == id) return task;
  if (std::ranges::find(expired_ids_, id) != expired_ids_.end())
    return std::unexpected(not_retrievable("Task has expired"));
  return std::unexpected(not_retrievable("Task not found"));
}

std::expected<TaskStore::Page, ProtocolError> TaskStore::list(const std::optional<std::string>& cursor) {
  forget_expired(steady_clock::now());
  // A cursor is the sequence number of the first task not yet shown. With 250 tasks numbered from
  // 0 and a page of 100, the first page holds 0 to 99 and gives "100".
  std::uint64_t from = 0;
  if (cursor) {
    const char* end = cursor->data() + cursor->size();
    auto [stop, failure] = std::from_chars(cursor->data(), end, from);
    // The whole text must be a number: "12x" stops before the end and is refused.
    if (cursor->empty() || failure != std::errc() || stop != end)
      return std::unexpected(
          plain_error(rpc_code::INVALID_PARAMS, "Invalid params: the cursor is not one this server gave"));
  }
  Page page;
  std::lock_guard lock(mutex_);
  // lower_bound keeps a cursor usable after its task is gone; the listing resumes at the next one
  // kept.
  for (auto it = tasks_.lower_bound(from); it != tasks_.end(); ++it) {
    if (page.tasks.size() == limits_.page) {
      page.next_cursor = std::to_string(it->first);
      break;
    }
    page.tasks.push_back(it->second->view());
  }
  return page;
}

void TaskStore::discard(const TaskPtr& task) {
  {
    // Removed from the map first, so by the time its waiters run the task can no longer be found
    // or listed.
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [&task](const auto& entry) { return entry.second == task; });
  }
  task->cancel("The call was refused.");
}

void TaskStore::cancel_all(const std::string& message) {
  // The pointers are copied so that cancel, which runs waiters, happens outside the store's lock.
  // The tasks stay in the map as cancelled, and those already ended are left as they were.
  std::vector<TaskPtr> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [sequence, task] : tasks_) all.push_back(task);
  }
  for (const TaskPtr& task : all) task->cancel(message);
}

}  // namespace brisel::mcp

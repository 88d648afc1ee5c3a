// Engine: connect on demand, run one operation under the lock, forget a dead connection.
#include "mcp/engine.h"

#include <utility>

namespace brisel::mcp {

// Runs operations one at a time over a connection opened on demand, and lets other threads
// interrupt them. Engine::run holds one mutex while it loads the library, opens the session and
// calls the operation. The library stays bound once loaded, while the adapter is dropped on errors
// that mean the connection is gone, and the next call opens a new one. CallCancellation has its
// own mutex, so a call can be cancelled or given a deadline while its operation runs.
void CallCancellation::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    hook = on_cancel_;
  }
  // Called without the mutex, so the hook may use this object without deadlock; the copy stays
  // valid even if on_cancel replaces the original meanwhile.
  if (hook) hook();
  woken_.notify_all();
}

void CallCancellation::on_cancel(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_cancel_ = std::move(hook);
}

void CallCancellation::expire_at(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  woken_.notify_all();
}

bool CallCancellation::cancelled_locked() const {
  // A passed deadline counts as cancelled though the flag stays false. The caller must hold
  // mutex_.
  return cancelled_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

bool CallCancellation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_locked();
}

bool CallCancellation::pause(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  auto until = std::chrono::steady_clock::now() + duration;
  // With a deadline 2 s away, a pause of 5 s ends after 2 s and returns false.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  woken_.wait_until(lock, until, [this] { return cancelled_locked(); });
  return !cancelled_locked();
}

Engine::Engine(EngineSettings settings) : settings_(std::move(settings)) {}

bool drops_connection(const CoreError& error) {
  if (error.is<err::ApplicationNotStarted>() || error.is<err::FailedToConnect>()) return true;
  if (const auto* command = error.as<err::Command>()) return command->status.kind() == StatusKind::ConnectionNotValid;
  return false;
}

std::expected<void, CoreError> Engine::ensure_connected() {
  if (!library_) {
    auto library = settings_.load(settings_.library_path);
    if (!library) return std::unexpected(std::move(library.error()));
    library_ = *library;
  }
  if (!adapter_) {
    auto session = Session::open(*library_, settings_.app_type_value, settings_.session);
    if (!session) return std::unexpected(std::move(session.error()));
    adapter_.emplace(std::move(*session), make_system_export_files(), settings_.max_scan_rows);
    adapter_->session().set_cancel_check([this] { return stopping_.load(); });
  }
  return {};
}

// Takes no lock, because run may hold mutex_ for the whole of a long operation; the session's
// cancel check and run both read the flag.
void Engine::stop() { stopping_ = true; }

std::expected<nlohmann::json, ProtocolError> Engine::run(const Operation& op, bool unsafe_to_repeat,
                                                         CallCancellation* cancellation) {
  // A call whose requester has gone while it queued must not act: nobody would learn what it did.
  const auto gone = [this, cancellation] { return stopping_.load() || (cancellation && cancellation->cancelled()); };
  const auto refused = [] {
    return std::unexpected(plain_error(rpc_code::INTERNAL_ERROR, std::string(CANCELLED_BEFORE_START)));
  };
  std::unique_lock lock(mutex_);
  if (poisoned_)
    return std::unexpected(plain_error(rpc_code::INTERNAL_ERROR, "the engine lock was poisoned by an earlier panic"));
  if (gone()) return refused();
  try {
    if (auto ready = ensure_connected(); !ready) {
      if (drops_connection(ready.error())) adapter_.reset();
      return std::unexpected(to_protocol_error(ready.error(), false));
    }
    // Opening a session can take seconds; the work proper has still not begun.
    if (gone()) return refused();
    Connection connection{*adapter_, cancellation};
    auto result = op(connection);
    if (!result) {
      if (drops_connection(result.error())) adapter_.reset();
      return std::unexpected(to_protocol_error(result.error(), unsafe_to_repeat));
    }
    return std::move(*result);
  } catch (...) {
    // Whatever the operation left half-done stays behind the lock; refuse every later call.
    poisoned_ = true;
    // Unwinding releases the lock, so later calls reach the poisoned_ test and are refused instead
    // of blocking.
    throw;
  }
}

bool Engine::library_bound() {
  std::lock_guard lock(mutex_);
  return library_.has_value();
}

bool Engine::connected() {
  std::lock_guard lock(mutex_);
  return adapter_.has_value();
}

}  // namespace brisel::mcp

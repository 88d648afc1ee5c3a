// The shared Engine: the bound client library and the open connection behind one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/adapter.h"
#include "core/error.h"
#include "core/loader.h"
#include "core/session.h"
#include "mcp/mcp_error.h"

namespace brisel::mcp {

/// What the Engine needs to connect, fixed at start-up.
struct EngineSettings {
  std::optional<std::string> library_path;
  std::int32_t app_type_value = 0;
  SessionConfig session = SessionConfig::with_timeout_seconds(300);
  /// The most rows one query reads in a transfer of the whole report.
  std::uint64_t max_scan_rows = MAX_SCAN_ROWS;
  /// Binds the library; replaceable so tests can hand in a scripted entry-point table.
  std::function<std::expected<ClientLibrary, CoreError>(const std::optional<std::string>&)> load = &ClientLibrary::load;
};

/// Set once a call's requester has gone: the client cancelled it or closed its input. Set on
/// the reading thread, read by the call's work on its blocking thread.
class CallCancellation {
 public:
  void cancel();
  /// Counts as cancelled from `deadline` on, without anybody calling cancel: a task whose
  /// time to live has run out gives the engine up at its next pause.
  void expire_at(std::chrono::steady_clock::time_point deadline);
  bool cancelled() const;
  /// Waits `duration` unless cancelled meanwhile; false once cancelled. The engine's sessions
  /// run on the steady clock, which this wait keeps to.
  bool pause(std::chrono::nanoseconds duration);
  /// Test hook: runs in cancel() once the cancellation can be seen, before a pause is woken,
  /// so a test sees what the woken work would find.
  void on_cancel(std::function<void()> hook);

 private:
  bool cancelled_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> on_cancel_;
};

/// What an operation gets under the lock: the connected adapter, and the call's cancellation
/// (absent when nobody can cancel it).
struct Connection {
  Adapter& adapter;
  CallCancellation* cancellation = nullptr;
};

/// A tool's core operation, run under the lock on the open connection.
using Operation = std::function<std::expected<nlohmann::json, CoreError>(Connection&)>;

/// Binds the library and opens the session on demand, one call at a time. Called only on
/// blocking threads: `run` may wait for the lock as long as another call holds it.
class Engine {
 public:
  explicit Engine(EngineSettings settings);

  /// Takes the lock, connects if needed, runs `op`. Core errors go through
  /// to_protocol_error; errors showing the connection is gone drop the adapter. An exception
  /// escaping `op` poisons the lock for good and propagates to the caller. A call cancelled
  /// before `op` starts does nothing: it is refused with CANCELLED_BEFORE_START.
  std::expected<nlohmann::json, ProtocolError> run(const Operation& op, bool unsafe_to_repeat,
                                                   CallCancellation* cancellation = nullptr);

  bool library_bound();
  bool connected();

  /// The program is ending: the command in flight is given up, a report transfer's wait ends
  /// (its temporary file removed), and no further command or call begins. Safe from any thread;
  /// it does not wait for the lock.
  void stop();

 private:
  std::expected<void, CoreError> ensure_connected();

  EngineSettings settings_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<ClientLibrary> library_;
  std::optional<Adapter> adapter_;
};

/// The refusal of a call whose requester went away before its work began; never written, since
/// nobody is left to read it.
inline constexpr std::string_view CANCELLED_BEFORE_START = "the call was cancelled before it started";

/// True for the errors after which the connection is known to be gone.
bool drops_connection(const CoreError& error);

}  // namespace brisel::mcp

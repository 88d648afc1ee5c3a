// The shared Engine: the bound client library and the open connection behind one lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  /// Binds the library; replaceable so tests can hand in a scripted entry-point table.
  std::function<std::expected<ClientLibrary, CoreError>(const std::optional<std::string>&)> load =
      &ClientLibrary::load;
};

/// The steady clock of the adapter's waits, with a hook called before each sleep between two
/// polls; it is how a long wait reports progress without changing what it does.
class HookedWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return inner_->now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    if (before_sleep_) before_sleep_();
    inner_->sleep_for(duration);
  }
  /// Set for the duration of one operation only (under the engine lock); empty to clear.
  void set_before_sleep(std::function<void()> hook) { before_sleep_ = std::move(hook); }

 private:
  std::unique_ptr<WaitClock> inner_ = make_steady_wait_clock();
  std::function<void()> before_sleep_;
};

/// What an operation gets under the lock: the connected adapter and its wait clock.
struct Connection {
  Adapter& adapter;
  HookedWaitClock& clock;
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
  /// escaping `op` poisons the lock for good and propagates to the caller.
  std::expected<nlohmann::json, ProtocolError> run(const Operation& op, bool unsafe_to_repeat);

  bool library_bound();
  bool connected();

 private:
  std::expected<void, CoreError> ensure_connected();

  EngineSettings settings_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<ClientLibrary> library_;
  std::optional<Adapter> adapter_;
  HookedWaitClock* clock_ = nullptr;  ///< owned by adapter_
};

/// True for the errors after which the connection is known to be gone.
bool drops_connection(const CoreError& error);

}  // namespace brisel::mcp

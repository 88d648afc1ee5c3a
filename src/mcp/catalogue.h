// The ten tools: names, descriptions, records, schemas and what each one runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/engine.h"
#include "mcp/mcp_error.h"
#include "mcp/record.h"

namespace brisel::mcp {

/// Asks the application for its state text; empty when it could not say.
using StateReader = std::function<std::optional<std::string>()>;
/// Receives one progress step of a long call: polls so far, and a way to ask for the state
/// text, used only for a step that is going to be sent.
using ProgressFn = std::function<void(std::uint32_t polls, const StateReader& read_state)>;

/// What a tool call still has to do under the lock once its arguments passed the checks
/// that need no lock.
struct PreparedCall {
  Operation operation;
  bool unsafe_to_repeat = false;
};

/// Turns decoded arguments into the work under the lock; refuses at once what needs no lock
/// (refused paths). `progress` is set only when the caller asked for progress.
using Prepare = std::function<std::expected<PreparedCall, ProtocolError>(const nlohmann::json& args,
                                                                          const ProgressFn& progress)>;

struct Tool {
  std::string_view name;
  std::string_view description;
  const Record* params = nullptr;  ///< null: the tool takes no arguments
  const Record* result = nullptr;
  Prepare prepare;
  nlohmann::json input_schema;   ///< generated once, when the catalogue is built
  nlohmann::json output_schema;
};

/// The catalogue in registration order, with its schemas generated.
class Catalogue {
 public:
  Catalogue();

  const Tool* find(std::string_view name) const;
  /// The tools/list result: every tool sorted by name.
  const nlohmann::json& listing() const { return listing_; }
  const std::vector<Tool>& tools() const { return tools_; }

 private:
  std::vector<Tool> tools_;
  nlohmann::json listing_;
};

/// The server's instructions, sent with the answer to initialize.
extern const std::string_view kInstructions;

/// A double as JSON: null when it is not finite.
nlohmann::json finite_or_null(double value);
nlohmann::json finite_or_null(const std::optional<double>& value);

/// Runs the wait, reporting each poll answered so far through `progress` when it is set.
std::expected<WaitOutcome, CoreError> wait_with_progress(Connection& connection, std::chrono::nanoseconds longest,
                                                         const ProgressFn& progress);

}  // namespace brisel::mcp

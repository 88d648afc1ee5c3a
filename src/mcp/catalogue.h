// The ten tools: each registered once with its name, description, records, schemas and handler.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

/// A tool's work under the engine lock, giving its result record.
template <class Result>
using Work = std::function<std::expected<Result, CoreError>(Connection&)>;

/// A tool's handler: takes the decoded parameter record, refuses at once what needs no lock
/// (refused paths) and gives the work under the lock. `progress` is set only when the caller
/// asked for progress.
template <class Params, class Result>
using Handler = std::function<std::expected<Work<Result>, ProtocolError>(Params&&, const ProgressFn& progress)>;

struct Tool {
  std::string_view name;
  std::string_view description;
  /// Handed to the error mapping: true when the command could take effect twice if sent again.
  bool unsafe_to_repeat = false;
  nlohmann::json input_schema;  ///< generated once, when the tool is registered
  nlohmann::json output_schema;
  /// Decodes the call's arguments (null: none were given) and runs the handler; gives the
  /// work under the lock, its result written as JSON.
  std::function<std::expected<Operation, ProtocolError>(const nlohmann::json* arguments, const ProgressFn& progress)>
      prepare;
};

namespace detail {
nlohmann::json input_schema_of(const RecordShape* params);
nlohmann::json output_schema_of(const RecordShape& result);
/// The refusal of arguments that do not fit the parameter record.
ProtocolError undecodable(const std::string& reason);

template <class Result>
Operation writing_result(Work<Result> work, const Record<Result>& result) {
  return [work = std::move(work), &result](Connection& connection) -> std::expected<nlohmann::json, CoreError> {
    auto done = work(connection);
    if (!done) return std::unexpected(std::move(done.error()));
    return encode_result(result, std::move(*done));
  };
}
}  // namespace detail

/// Registers a tool that takes parameters.
template <class Params, class Result>
Tool make_tool(std::string_view name, std::string_view description, bool unsafe_to_repeat, const Record<Params>& params,
               const Record<Result>& result, std::type_identity_t<Handler<Params, Result>> handler) {
  return {name,
          description,
          unsafe_to_repeat,
          detail::input_schema_of(&params),
          detail::output_schema_of(result),
          [&params, &result, handler = std::move(handler)](
              const nlohmann::json* arguments, const ProgressFn& progress) -> std::expected<Operation, ProtocolError> {
            auto decoded = decode_arguments(params, arguments);
            if (!decoded) return std::unexpected(detail::undecodable(decoded.error()));
            auto work = handler(std::move(*decoded), progress);
            if (!work) return std::unexpected(std::move(work.error()));
            return detail::writing_result(std::move(*work), result);
          }};
}

/// Registers a tool without parameters (it ignores whatever arguments come) and without
/// checks before the lock.
template <class Result>
Tool make_tool(std::string_view name, std::string_view description, bool unsafe_to_repeat, const Record<Result>& result,
               std::type_identity_t<Work<Result>> work) {
  return {
      name,
      description,
      unsafe_to_repeat,
      detail::input_schema_of(nullptr),
      detail::output_schema_of(result),
      [operation = detail::writing_result(std::move(work), result)](
          const nlohmann::json*, const ProgressFn&) -> std::expected<Operation, ProtocolError> { return operation; }};
}

/// The tools in registration order, and their listing.
class Catalogue {
 public:
  /// The ten tools this server offers.
  Catalogue();
  /// A catalogue of `tools`; refused when two share a name or an input schema is not an
  /// object schema.
  static std::expected<Catalogue, std::string> build(std::vector<Tool> tools);

  const Tool* find(std::string_view name) const;
  /// The tools/list result: every tool sorted by name.
  const nlohmann::json& listing() const { return listing_; }
  const std::vector<Tool>& tools() const { return tools_; }

 private:
  explicit Catalogue(std::vector<Tool> tools);

  std::vector<Tool> tools_;
  nlohmann::json listing_;
};

/// The server's instructions, sent with the answer to initialize.
extern const std::string_view INSTRUCTIONS;

/// Runs the wait, reporting each poll answered so far through `progress` when it is set.
std::expected<WaitOutcome, CoreError> wait_with_progress(Connection& connection, std::chrono::nanoseconds longest,
                                                         const ProgressFn& progress);

}  // namespace brisel::mcp

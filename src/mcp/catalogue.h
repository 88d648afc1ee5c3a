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
#include "mcp/record_codec.h"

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

/// The parameters of a tool that takes none: whatever arguments come are ignored.
struct NoParams {};

/// Everything a tool is registered with, each part by name. Params is NoParams for a tool
/// without parameters; an empty title and null annotations or execution are not listed.
template <class Params, class Result>
struct ToolDescriptor {
  std::string_view name;
  std::string_view title = {};
  std::string_view description;
  /// Handed to the error mapping: true when the command could take effect twice if sent again.
  bool unsafe_to_repeat = false;
  /// Null exactly when Params is NoParams.
  const Record<Params>* params = nullptr;
  const Record<Result>* result = nullptr;
  Handler<Params, Result> handler;
  nlohmann::json annotations = nullptr;
  nlohmann::json execution = nullptr;
};

struct Tool {
  std::string_view name;
  std::string_view title;  ///< empty: not listed
  std::string_view description;
  /// Handed to the error mapping: true when the command could take effect twice if sent again.
  bool unsafe_to_repeat = false;
  nlohmann::json input_schema;  ///< generated once, when the tool is registered
  nlohmann::json output_schema;
  nlohmann::json annotations;  ///< null: not listed
  nlohmann::json execution;    ///< null: not listed
  /// Decodes the call's arguments (null: none were given) and runs the handler; gives the
  /// work under the lock, its result written as JSON.
  std::function<std::expected<Operation, ProtocolError>(const nlohmann::json* arguments, const ProgressFn& progress)>
      prepare;
  /// May run as a task, where the catalogue offers tasks: a call that can take long.
  bool runs_as_task = false;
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

template <class Params, class Result>
auto preparing(ToolDescriptor<Params, Result>&& tool) {
  return [params = tool.params, result = tool.result, handler = std::move(tool.handler)](
             const nlohmann::json* arguments, const ProgressFn& progress) -> std::expected<Operation, ProtocolError> {
    auto run = [&](Params&& decoded) -> std::expected<Operation, ProtocolError> {
      auto work = handler(std::move(decoded), progress);
      if (!work) return std::unexpected(std::move(work.error()));
      return writing_result(std::move(*work), *result);
    };
    if constexpr (std::is_same_v<Params, NoParams>) {
      static_cast<void>(params);  // whatever arguments came are ignored
      return run(NoParams{});
    } else {
      auto decoded = decode_arguments(*params, arguments);
      if (!decoded) return std::unexpected(undecodable(decoded.error()));
      return run(std::move(*decoded));
    }
  };
}
}  // namespace detail

/// A tool from its descriptor; its schemas are generated here, once.
template <class Params, class Result>
Tool make_tool(ToolDescriptor<Params, Result> tool) {
  // The members are initialised in order, so the handler is moved out last.
  return {tool.name,
          tool.title,
          tool.description,
          tool.unsafe_to_repeat,
          detail::input_schema_of(tool.params),
          detail::output_schema_of(*tool.result),
          std::move(tool.annotations),
          std::move(tool.execution),
          detail::preparing(std::move(tool))};
}

/// The handler of a tool with no checks before the lock: it always gives `work`.
template <class Params, class Result>
Handler<Params, Result> without_checks(Work<Result> work) {
  return [work = std::move(work)](Params&&, const ProgressFn&) -> std::expected<Work<Result>, ProtocolError> {
    return work;
  };
}

/// Whether each tool is listed with a title and the four behaviour hints. Off by default: a
/// host that needs them to show or approve a tool is given them by an option.
enum class ToolHints { Off, On };

/// Whether the long calls may run as tasks, where the revision has them. Off by default: the
/// server then declares tools and nothing else.
enum class TaskSupport { Off, On };

/// The tools in registration order, and their listing.
class Catalogue {
 public:
  /// The ten tools this server offers.
  explicit Catalogue(ToolHints hints = ToolHints::Off, TaskSupport tasks = TaskSupport::Off);
  /// A catalogue of `tools`; refused when two share a name or an input schema is not an
  /// object schema.
  static std::expected<Catalogue, std::string> build(std::vector<Tool> tools);

  const Tool* find(std::string_view name) const;
  /// The tools/list result: every tool sorted by name.
  const nlohmann::json& listing() const { return listing_; }
  /// The listing for a session whose revision has tasks: each tool that runs as one says so
  /// in its `execution`.
  const nlohmann::json& task_listing() const { return task_listing_; }
  const std::vector<Tool>& tools() const { return tools_; }
  bool offers_tasks() const { return offers_tasks_; }

 private:
  explicit Catalogue(std::vector<Tool> tools);

  std::vector<Tool> tools_;
  nlohmann::json listing_;
  nlohmann::json task_listing_;
  bool offers_tasks_ = false;
};

/// The server's instructions, sent with the answer to initialize.
extern const std::string_view INSTRUCTIONS;

/// Runs the wait, reporting each poll answered so far through `progress` when it is set.
std::expected<WaitOutcome, CoreError> wait_with_progress(Connection& connection, std::chrono::nanoseconds longest,
                                                         const ProgressFn& progress);

}  // namespace brisel::mcp

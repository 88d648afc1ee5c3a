// The table of brisel's subcommands: name, description, arguments and what each one runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/output.h"
#include "core/adapter.h"
#include "core/error.h"

namespace CLI {
class App;
}

namespace brisel::cli {

/// Every subcommand's arguments, as parsed. Each subcommand reads only its own.
struct Arguments {
  std::string path;
  std::string command;
  bool all = false;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<std::string> filters;
  bool transactions_only = false;
  std::optional<ReportSource> source;
  bool no_timestamp = false;
  bool seconds = false;
  bool no_header = false;
  /// export-report returns only once the file holds the whole report.
  bool wait = false;
  /// wait-capture's own --timeout, when given.
  std::optional<std::uint64_t> wait_timeout;
  /// The run's timeout in whole seconds once both --timeout options are settled.
  std::uint64_t timeout_seconds = 30;
};

/// A failure of brisel's own rather than of a core operation, reported as "Error: " and
/// `message`, then the causes.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
};
using SubcommandError = std::variant<CoreError, Failure>;

struct Subcommand {
  std::string_view name;
  std::string_view description;
  /// Declares the subcommand's own arguments, bound to `arguments`.
  void (*setup)(CLI::App& app, Arguments& arguments);
  /// Runs the operation; the output is printed only when it succeeded.
  std::expected<Output, SubcommandError> (*run)(Adapter& adapter, const Arguments& arguments);
  /// Its <PATH> names a file on this machine, which brisel makes absolute before sending.
  bool local_path = false;
  /// The brisel-mcp tool that does the same, whose name people type here too.
  std::string_view tool;
};

/// The subcommands in the order the help lists them.
std::span<const Subcommand> subcommands();

/// The query of `transactions`, filters in the order given.
TransactionQuery transaction_query(const Arguments& arguments);
/// The request of `export-report`.
ExportRequest export_request(const Arguments& arguments);

}  // namespace brisel::cli

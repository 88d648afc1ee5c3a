// brisel-mcp: serves the running application to an MCP client over standard input and output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/version.h"
#include "core/app_types.h"
#include "core/loader.h"
#include "core/platform.h"
#include "core/scan_limit.h"
#include "core/session.h"
#include "core/stop_requests.h"
#include "core/suggest.h"
#include "core/whole_number.h"
#include "mcp/catalogue.h"
#include "mcp/engine.h"
#include "mcp/exit_status.h"
#include "mcp/http/command_line.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "mcp/worker_pool.h"

namespace {

using brisel::mcp::EXIT_FAILED;
using brisel::mcp::EXIT_OK;
using brisel::mcp::EXIT_USAGE;

// Read by the rule that brisel's number options follow too; the parser's own conversion would
// take "-1" and wrap it round, and read "010" as octal.
const CLI::Validator whole_seconds(
    [](std::string& text) -> std::string {
      if (!brisel::parse_whole_number(text)) return "value " + text + " is not a whole number of seconds";
      return {};
    },
    "", "");

// The help in brisel's layout: the value's name after the option, its default after the text.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_option_text().empty()) return {};
    return " " + option->get_option_text();
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    // The default closes the help text's first line; a list of values may follow on the next.
    std::string description = option->get_description();
    if (!option->get_default_str().empty())
      description.insert(std::min(description.find('\n'), description.size()),
                         " [default: " + option->get_default_str() + "]");
    return description;
  }
};

}  // namespace

int main(int argc, char** argv) {
  brisel::mcp::prepare_standard_streams();
  // Start-up begins with the threads that tool calls run on, before the command line.
  auto runtime = brisel::mcp::build_runtime();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return EXIT_FAILED;
  }

  CLI::App app{"Serve a running Corva application over MCP", "brisel-mcp"};
  const std::string version_line = "brisel-mcp " + std::string(brisel::common::VERSION);
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", version_line, "Print version");

  std::optional<std::string> library;
  std::string app_type{brisel::app_type_name(brisel::DEFAULT_APP_TYPE)};
  std::uint64_t timeout = 300;
  app.add_option("--library", library,
                 "Path to the client library. Falls back to BRISEL_LIBRARY, then the platform default name")
      ->option_text("<LIBRARY>");
  app.add_option("--app-type", app_type,
                 "Which application to connect to. Defaults to the library's own default\n[possible values: " +
                     brisel::app_type_name_list() + "]")
      ->option_text("<APP_TYPE>")
      ->check(CLI::IsMember(brisel::app_type_names()))
      ->default_str(app_type);
  app.add_option_function<std::string>(
         "--timeout", [&timeout](const std::string& text) { timeout = *brisel::parse_whole_number(text); },
         "Seconds to wait for one command. Raise it for a large *FILE:LOAD")
      ->option_text("<TIMEOUT>")
      ->default_str("300")
      ->check(whole_seconds);

  std::uint64_t max_scan_rows = brisel::MAX_SCAN_ROWS;
  app.add_option_function<std::string>(
         "--max-scan-rows",
         [&max_scan_rows](const std::string& text) { max_scan_rows = *brisel::parse_whole_number(text); },
         "The most rows query_transactions reads when it needs the whole report (a filter, transactions_only, the "
         "logic analyzer report). The whole export is held in memory while it is scanned")
      ->option_text("<ROWS>")
      ->default_str(std::to_string(brisel::MAX_SCAN_ROWS))
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const auto rows = brisel::parse_whole_number(text);
            if (!rows) return "value " + text + " is not a whole number of rows";
            if (const auto refusal = brisel::scan_limit_refusal(*rows)) return "value " + text + " " + *refusal;
            return {};
          },
          "", ""));

  bool tool_hints = false;
  app.add_flag("--tool-hints", tool_hints,
               "List every tool with a title and the readOnlyHint, destructiveHint, idempotentHint and "
               "openWorldHint annotations, for a client that shows or approves tools by them");

  bool tasks = false;
  app.add_flag("--tasks", tasks,
               "Let wait_for_capture, open_capture, export_report and query_transactions run as MCP tasks, which "
               "the client polls instead of holding the request open: task-augmented calls in 2025-11-25 sessions, "
               "and the io.modelcontextprotocol/tasks extension for 2026-07-28 requests that declare it");

  const brisel::mcp::http::HttpCommandLine http(app);

  try {
    // On Windows the arguments come from the UTF-16 command line, so a path outside the ANSI
    // code page arrives whole.
    const std::vector<std::string> arguments = brisel::platform::command_line_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", version_line.c_str());
    return EXIT_OK;
  } catch (const CLI::ExtrasError& e) {
    // A mistyped option is named with the options it most likely meant, as brisel does.
    const auto extras = app.remaining();
    if (extras.empty() || !extras.front().starts_with("--")) return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    const std::string typed = extras.front().substr(0, extras.front().find('='));
    std::fprintf(stderr, "error: unrecognized option '%s'%s\nRun with --help for more information.\n", typed.c_str(),
                 brisel::did_you_mean(brisel::nearest_names(typed, names)).c_str());
    return EXIT_USAGE;
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? EXIT_OK : EXIT_USAGE;
  }

  brisel::mcp::EngineSettings settings;
  settings.library_path = library;
  const auto chosen_type = brisel::parse_app_type(app_type);
  if (!chosen_type) {
    // The option's check refuses these already; a table and check that disagree must not pass.
    std::fprintf(stderr, "--app-type: %s not in {%s}\nRun with --help for more information.\n", app_type.c_str(),
                 brisel::app_type_name_list().c_str());
    return EXIT_USAGE;
  }
  settings.app_type_value = brisel::app_type_value(*chosen_type);
  settings.session = brisel::SessionConfig::with_timeout_seconds(timeout);
  settings.max_scan_rows = max_scan_rows;
  auto engine = std::make_shared<brisel::mcp::Engine>(std::move(settings));

  const brisel::mcp::Catalogue catalogue(tool_hints ? brisel::mcp::ToolHints::On : brisel::mcp::ToolHints::Off,
                                         tasks ? brisel::mcp::TaskSupport::On : brisel::mcp::TaskSupport::Off);
  if (http.requested()) return http.serve(catalogue, engine, std::move(*runtime));
  auto streams = brisel::mcp::open_standard_streams();
  const std::shared_ptr<brisel::mcp::LineSource> input = std::move(streams.input);
  // A host ends a stdio server with SIGTERM: what runs is given up (a report transfer's file
  // removed), the input ends as if the client had closed it, and the session is closed below.
  brisel::platform::catch_stop_requests(
      [input, stopping = std::weak_ptr<brisel::mcp::Engine>(engine)](brisel::platform::StopRequest) {
        if (auto stopped = stopping.lock()) stopped->stop();
        input->interrupt();
      });
  std::optional<std::string> failure;
  {
    brisel::mcp::Server server(catalogue, engine, *streams.output, std::move(*runtime));
    failure = brisel::mcp::serve(*input, server);
    // Leaving the scope waits for tool calls still running; their answers are dropped.
  }
  engine.reset();
  // Asked to stop, the program ends normally, whenever the request came.
  if (brisel::platform::stop_request() != brisel::platform::StopRequest::None) return EXIT_OK;
  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->c_str());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

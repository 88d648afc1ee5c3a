// brisel's command line: program identity, global options and the choice of subcommand.
#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "cli/argument_rules.h"
#include "cli/help_format.h"
#include "core/app_types.h"
#include "core/scan_limit.h"
#include "core/suggest.h"
#include "core/text.h"

namespace brisel::cli {
namespace {

constexpr std::string_view HELP_SUBCOMMAND = "help";

struct GlobalOptions {
  std::optional<std::string> library;
  std::string app_type{app_type_name(DEFAULT_APP_TYPE)};
  std::optional<std::uint64_t> timeout;
  std::uint64_t max_scan_rows = MAX_SCAN_ROWS;
  std::string help_topic;
};

void add_global_options(CLI::App& app, GlobalOptions& globals) {
  app.add_option_function<std::string>(
         "--library", [&globals](const std::string& value) { globals.library = value; },
         "Path to the client library. Falls back to BRISEL_LIBRARY, then the platform default name")
      ->option_text("<LIBRARY>")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--app-type", globals.app_type,
                 "Which application to connect to. Defaults to the library's own default\n"
                 "[possible values: " +
                     app_type_name_list() + "]")
      ->option_text("<APP_TYPE>")
      ->default_str(globals.app_type)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(one_of(app_type_names()));
  add_whole_number(app, "--timeout", "<TIMEOUT>", "Seconds to wait for one command. Raise it for a large *FILE:LOAD",
                   "30", [&globals](std::uint64_t value) { globals.timeout = value; });
  add_whole_number(app, std::string(MAX_SCAN_ROWS_OPTION), "<ROWS>",
                   "The most rows one query reads when it needs the whole report (a filter, --transactions-only, "
                   "the logic analyzer report). The whole export is held in memory while it is scanned",
                   std::to_string(MAX_SCAN_ROWS), [&globals](std::uint64_t value) { globals.max_scan_rows = value; });
}

// The core works on UTF-8 text throughout (filters are lower-cased, commands are text), so
// anything else is refused here, like any other value the parser cannot take.
std::optional<std::string> first_non_utf8_argument(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (text::validate_utf8(argv[i])) return "argument " + std::to_string(i) + " is not valid UTF-8";
  }
  return std::nullopt;
}

std::string usage_hint() { return "Run with --help for more information.\n"; }

// CLI11 2.1 names extra arguments last first; a user looks for them in the order typed. The
// parser refuses at the first command holding any: the program's own, then the subcommand's.
std::optional<std::string> unexpected_arguments(const CLI::App& app) {
  std::vector<std::string> extras = app.remaining();
  for (const auto* sub : app.get_subcommands()) {
    if (!extras.empty()) break;
    extras = sub->remaining();
  }
  if (extras.empty()) return std::nullopt;
  if (extras.front().starts_with("--")) {
    // A mistyped option, named with the options it most likely meant.
    std::vector<std::string> names;
    const auto add_options = [&names](const CLI::App& owner) {
      for (const CLI::Option* option : owner.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
      }
    };
    add_options(app);
    for (const auto* sub : app.get_subcommands()) add_options(*sub);
    const std::string typed = extras.front().substr(0, extras.front().find('='));
    return "error: unrecognized option '" + typed + "'" + did_you_mean(nearest_names(typed, names)) + "\n" +
           usage_hint();
  }
  std::string text =
      extras.size() == 1 ? "The following argument was not expected:" : "The following arguments were not expected:";
  for (const auto& extra : extras) text += " " + extra;
  return text + "\n" + usage_hint();
}

// "unrecognized subcommand 'x'", with the subcommands the user most likely meant: the one
// whose MCP tool was named, else those near what was typed (see nearest_names).
std::string unknown_subcommand(const CLI::App& app, const std::string& typed) {
  std::vector<std::string> nearest;
  for (const auto& subcommand : subcommands()) {
    if (subcommand.tool == typed) nearest.emplace_back(subcommand.name);
  }
  if (nearest.empty()) {
    std::vector<std::string> names;
    for (const auto* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    nearest = nearest_names(typed, names);
  }
  return "error: unrecognized subcommand '" + typed + "'" + did_you_mean(nearest) + "\n" + usage_hint();
}

// CLI11 says "--filter: 1 required TEXT missing"; the user wants to know the option and
// what its value looks like.
std::optional<std::string> missing_value(const CLI::App& app, const std::string& what) {
  const auto colon = what.find(": ");
  if (colon == std::string::npos || !what.ends_with(" missing")) return std::nullopt;
  const std::string name = what.substr(0, colon);
  const CLI::Option* option = app.get_option_no_throw(name);
  for (const auto* sub : app.get_subcommands()) {
    if (option == nullptr || sub->get_option_no_throw(name) != nullptr) option = sub->get_option_no_throw(name);
  }
  if (option == nullptr || option->get_option_text().empty()) return std::nullopt;
  return "error: " + name + " needs a value: " + name + " " + option->get_option_text() + "\n" + usage_hint();
}

// `help` with a topic describes that subcommand (itself included); without one, the program.
// CLI::App::help() would hand over to the subcommand selected, which is `help` itself.
int answer_help(const CLI::App& app, const std::string& topic, std::ostream& out, std::ostream& err) {
  if (topic.empty()) {
    out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    return EXIT_OK;
  }
  for (const auto* sub : app.get_subcommands({})) {
    if (sub->get_name() == topic) {
      out << sub->help(app.get_name());
      return EXIT_OK;
    }
  }
  err << unknown_subcommand(app, topic);
  return EXIT_USAGE;
}

}  // namespace

std::variant<Cli, int> parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(PROGRAM_DESCRIPTION), std::string(PROGRAM_NAME)};
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION), "Print version");
  app.require_subcommand(1);

  GlobalOptions globals;
  add_global_options(app, globals);

  Cli cli;
  std::vector<std::pair<CLI::App*, const Subcommand*>> chosen;
  for (const auto& subcommand : subcommands()) {
    auto* sub = app.add_subcommand(std::string(subcommand.name), std::string(subcommand.description));
    sub->fallthrough();
    subcommand.setup(*sub, cli.arguments);
    chosen.emplace_back(sub, &subcommand);
  }
  auto* help =
      app.add_subcommand(std::string(HELP_SUBCOMMAND), "Print this message or the help of the given subcommand");
  help->fallthrough();
  help->add_option("COMMAND", globals.help_topic, "The subcommand whose help to print");

  if (argc <= 1) {
    err << app.help();
    return EXIT_USAGE;
  }
  if (const auto problem = first_non_utf8_argument(argc, argv)) {
    err << "error: " << *problem << "\n" << usage_hint();
    return EXIT_USAGE;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ExtrasError& e) {
    if (const auto refusal = unexpected_arguments(app)) {
      err << *refusal;
    } else {
      app.exit(e, out, err);
    }
    return EXIT_USAGE;
  } catch (const CLI::RequiredError& e) {
    // An unknown word where the subcommand belongs is left over, not a subcommand missing.
    const auto left = app.remaining();
    if (app.get_subcommands().empty() && !left.empty() && !left.front().starts_with('-')) {
      err << unknown_subcommand(app, left.front());
    } else {
      app.exit(e, out, err);
    }
    return EXIT_USAGE;
  } catch (const CLI::ArgumentMismatch& e) {
    if (const auto refusal = missing_value(app, e.what())) {
      err << *refusal;
    } else {
      app.exit(e, out, err);
    }
    return EXIT_USAGE;
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return EXIT_USAGE;
  }

  if (help->parsed()) return answer_help(app, globals.help_topic, out, err);

  for (const auto& [sub, subcommand] : chosen) {
    if (sub->parsed()) cli.subcommand = subcommand;
  }
  cli.library = globals.library;
  const auto app_type = parse_app_type(globals.app_type);
  if (!app_type) {
    // The option's check refuses these already; a table and check that disagree must not pass.
    err << "error: invalid value '" << globals.app_type
        << "' for '--app-type <APP_TYPE>'; possible values: " << app_type_name_list() << "\n"
        << usage_hint();
    return EXIT_USAGE;
  }
  cli.app_type = *app_type;
  if (const auto refusal = scan_limit_refusal(globals.max_scan_rows)) {
    err << "error: " << MAX_SCAN_ROWS_OPTION << " " << *refusal << "\n" << usage_hint();
    return EXIT_USAGE;
  }
  cli.max_scan_rows = globals.max_scan_rows;
  // wait-capture's --timeout comes after the subcommand name, so it wins over the global one.
  const auto seconds = cli.arguments.wait_timeout.value_or(globals.timeout.value_or(30));
  cli.timeout_seconds = seconds;
  cli.arguments.timeout_seconds = seconds;
  // A wait of 0 means "look once and report". As a per-command timeout, 0 would fail every
  // status query before its answer could arrive, so the queries of that look get a second.
  if (cli.subcommand->name == "wait-capture" && seconds == 0) cli.timeout_seconds = MIN_WAIT_COMMAND_TIMEOUT_SECONDS;
  return cli;
}

}  // namespace brisel::cli

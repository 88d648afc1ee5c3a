// brisel's use of CLI11: its help layout and the checks of option values.
#include "cli/help_format.h"

#include <vector>

#include "core/whole_number.h"

namespace brisel::cli {

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  auto help = CLI::Formatter::make_help(app, std::move(name), mode);
  const auto* program = app->get_parent();
  if (program == nullptr || mode != CLI::AppFormatMode::Normal) return help;
  // Global options fall through from the subcommand to the program; one the subcommand
  // declares itself (wait-capture's --timeout) is its own there.
  const auto globals = program->get_options([program, app](const CLI::Option* option) {
    return option->nonpositional() && option != program->get_help_ptr() && option != program->get_version_ptr() &&
           app->get_option_no_throw(option->get_name()) == nullptr;
  });
  if (globals.empty()) return help;
  if (help.ends_with('\n')) help.pop_back();
  return help + make_group("Global options", false, globals) + "\n";
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool is_positional) const {
  if (is_positional) return "<" + option->get_name(true, false) + ">";
  return CLI::Formatter::make_option_name(option, is_positional);
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  if (option->get_option_text().empty()) return {};
  return " " + option->get_option_text();
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
  std::string description = option->get_description();
  if (!option->get_default_str().empty()) {
    const auto line_end = description.find('\n');
    const auto at = line_end == std::string::npos ? description.size() : line_end;
    description.insert(at, " [default: " + option->get_default_str() + "]");
  }
  return description;
}

std::string HelpFormatter::make_option_usage(const CLI::Option* option) const {
  const auto name = make_option_name(option, true);
  return option->get_required() ? name : "[" + name + "]";
}

CLI::Validator one_of(std::vector<std::string> allowed) {
  return CLI::Validator(
      [allowed](std::string& value) -> std::string {
        std::string list;
        for (const auto& candidate : allowed) {
          if (value == candidate) return {};
          if (!list.empty()) list += ", ";
          list += candidate;
        }
        return "invalid value '" + value + "'; possible values: " + list;
      },
      "");
}

CLI::Option* add_whole_number(CLI::App& app, const std::string& name, const std::string& value_name,
                              const std::string& help, const std::string& default_text,
                              std::function<void(std::uint64_t)> store) {
  auto* option = app.add_option_function<std::string>(
      name, [store = std::move(store)](const std::string& value) { store(parse_whole_number(value).value_or(0)); },
      help);
  option->option_text(value_name)
      ->default_str(default_text)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_whole_number(value)) return {};
            return "invalid value '" + value + "'; expected a whole number from 0 to 18446744073709551615";
          },
          ""));
  return option;
}

}  // namespace brisel::cli

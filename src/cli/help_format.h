// brisel's use of CLI11: its help layout and the checks of option values.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::cli {

/// Help in brisel's layout: "<VALUE>" names beside options, positionals as "<PATH>",
/// "[default: ...]" after the help text. A subcommand's help also lists the program's options
/// that it accepts after its name.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_desc(const CLI::Option* option) const override;
  std::string make_option_usage(const CLI::Option* option) const override;
};

/// Accepts exactly one of `values` (case matters).
CLI::Validator one_of(std::vector<std::string> values);

/// Adds an option whose value is a whole number (see parse_whole_number); `store` receives
/// it. Repeated, the last one counts.
CLI::Option* add_whole_number(CLI::App& app, const std::string& name, const std::string& value_name,
                              const std::string& help, const std::string& default_text,
                              std::function<void(std::uint64_t)> store);

}  // namespace brisel::cli

// Splits a command of the application's language into its header and parameters.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sim/status_codes.h"

namespace brisel::sim {

struct Parameter {
  std::string text;  ///< without the surrounding double quotes when quoted
  bool quoted = false;
};

struct CommandText {
  std::string header;  ///< upper-cased, e.g. "*FILE:LOAD" or "*STB?"
  std::vector<Parameter> params;
};

/// Header up to the first white space; then white-space separated parameters, where a
/// double-quoted one runs to the next double quote (the language has no escapes).
/// An empty command or an unterminated quote is InputCommandFormatError.
std::expected<CommandText, Status> parse_command(std::string_view text);

/// Upper-cases ASCII letters only; headers and flags are matched without regard to case.
std::string ascii_upper(std::string_view text);

}  // namespace brisel::sim

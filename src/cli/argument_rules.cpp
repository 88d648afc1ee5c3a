// How brisel reads the values of its own arguments: filters.
#include "cli/argument_rules.h"

#include <string>

#include "core/text.h"

namespace brisel::cli {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Unicode trimming needs valid UTF-8; the command line already refuses anything else, but a
// caller of this function may not have, so fall back to ASCII white space rather than guess.
std::string_view trim_column(std::string_view text) {
  if (!text::validate_utf8(text)) return text::trim(text);
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

RowFilter parse_filter_argument(std::string_view value) {
  const auto equals = value.find('=');
  if (equals != std::string_view::npos) {
    const auto column = trim_column(value.substr(0, equals));
    if (!column.empty()) {
      return RowFilter{std::string(column), std::string(value.substr(equals + 1))};
    }
  }
  return RowFilter{std::nullopt, std::string(value)};
}

}  // namespace brisel::cli

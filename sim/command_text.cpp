// Splits a command of the application's language into its header and parameters.
#include "sim/command_text.h"

namespace brisel::sim {
namespace {

// Turns command text into an upper-cased header and a list of parameters, in one left-to-right
// pass over a shared index. Each parameter is read as either quoted or bare, and the first
// malformed one ends the parse with an error instead of a partial result.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::expected<CommandText, Status> parse_command(std::string_view text) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip_space();
  // The header also ends at a double quote, so *FILE:LOAD"x" gives the header *FILE:LOAD and one
  // quoted parameter.
  const size_t header_start = i;
  while (i < text.size() && !is_space(text[i]) && text[i] != '"') ++i;
  if (i == header_start) return std::unexpected(Status::InputCommandFormatError);

  CommandText command;
  command.header = ascii_upper(text.substr(header_start, i - header_start));
  for (;;) {
    skip_space();
    if (i >= text.size()) break;
    Parameter p;
    if (text[i] == '"') {
      // An empty pair of quotes gives close == i + 1, so the parameter is kept, with empty text
      // and quoted set.
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::unexpected(Status::InputCommandFormatError);
      p.text = std::string(text.substr(i + 1, close - i - 1));
      p.quoted = true;
      i = close + 1;
      // "a"b is one malformed token, not two parameters.
      if (i < text.size() && !is_space(text[i])) return std::unexpected(Status::InputCommandFormatError);
    } else {
      const size_t start = i;
      while (i < text.size() && !is_space(text[i])) {
        // A quote may only open a parameter; a"b" is refused here.
        if (text[i] == '"') return std::unexpected(Status::InputCommandFormatError);
        ++i;
      }
      p.text = std::string(text.substr(start, i - start));
    }
    command.params.push_back(std::move(p));
  }
  return command;
}

}  // namespace brisel::sim

// Reading and writing JSON text: messages with every repeated key found, whole values, and a
// JSON text embedded as a string in another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::mcp {

/// A message as parsed, with every key that an object of it holds twice. The parser keeps the
/// last value, where another reader may keep the first; such a key is refused, not guessed at.
struct ParsedMessage {
  nlohmann::json message;
  /// Each duplicate as the path to it: the keys (or, in arrays, the indices) of the
  /// containers from the outermost down, then the key itself.
  std::vector<std::vector<std::string>> duplicate_keys;
};
/// Parses one message as nlohmann::json::parse does, finding repeated keys on the way at
/// almost no cost; throws what that parser throws.
ParsedMessage parse_message(std::string_view line);

/// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string dump_json(const nlohmann::json& value);

/// Appends `text` as a JSON string literal, quotes included, escaped exactly as dump_json
/// escapes a string. `text` must be valid UTF-8, as everything dump_json writes is.
void append_string_literal(std::string& out, std::string_view text);

/// A table of strings as a JSON array of arrays, moving the cells instead of copying them.
nlohmann::json table_json(std::vector<std::vector<std::string>>&& rows);

}  // namespace brisel::mcp

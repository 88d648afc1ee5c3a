// Writing JSON text: whole values, and a JSON text embedded as a string in another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::mcp {

/// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string dump_json(const nlohmann::json& value);

/// Appends `text` as a JSON string literal, quotes included, escaped exactly as dump_json
/// escapes a string. `text` must be valid UTF-8, as everything dump_json writes is.
void append_string_literal(std::string& out, std::string_view text);

/// A table of strings as a JSON array of arrays, moving the cells instead of copying them.
nlohmann::json table_json(std::vector<std::vector<std::string>>&& rows);

}  // namespace brisel::mcp

// JSON text helpers. The string escaper exists for speed: a tool result is also sent as its own
// JSON text inside a string, and the library's general escaper, which decodes UTF-8 as it goes,
// took several times longer than writing the rest of a 500-row page.
#include "mcp/json_text.h"

#include <array>

namespace brisel::mcp {

using nlohmann::json;

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void append_string_literal(std::string& out, std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    out.push_back('\\');
    switch (byte) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

json table_json(std::vector<std::vector<std::string>>&& rows) {
  json::array_t table;
  table.reserve(rows.size());
  for (std::vector<std::string>& row : rows) {
    json::array_t cells;
    cells.reserve(row.size());
    for (std::string& cell : row) cells.emplace_back(std::move(cell));
    table.emplace_back(std::move(cells));
  }
  return table;
}

}  // namespace brisel::mcp

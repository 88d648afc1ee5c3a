// JSON text helpers. The string escaper exists for speed: a tool result is also sent as its own
// JSON text inside a string, and the library's general escaper, which decodes UTF-8 as it goes,
// took several times longer than writing the rest of a 500-row page.
#include "mcp/json_text.h"

#include <array>
#include <cstdint>

namespace brisel::mcp {

using nlohmann::json;

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// How many bytes each byte takes inside a JSON string: itself, a two-character escape, or \u00XX.
constexpr std::array<std::uint8_t, 256> ESCAPED_LENGTH = [] {
  std::array<std::uint8_t, 256> length{};
  for (std::size_t byte = 0; byte < length.size(); ++byte) length[byte] = byte < 0x20 ? 6 : 1;
  for (unsigned char byte : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) length[byte] = 2;
  return length;
}();

char* write_escape(unsigned char byte, char* at) {
  static constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  *at++ = '\\';
  switch (byte) {
    case '"':
      *at++ = '"';
      break;
    case '\\':
      *at++ = '\\';
      break;
    case '\b':
      *at++ = 'b';
      break;
    case '\f':
      *at++ = 'f';
      break;
    case '\n':
      *at++ = 'n';
      break;
    case '\r':
      *at++ = 'r';
      break;
    case '\t':
      *at++ = 't';
      break;
    default:
      for (char c : {'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xf]}) *at++ = c;
  }
  return at;
}

}  // namespace

void append_string_literal(std::string& out, std::string_view text) {
  // Sized first and then filled: a page of rows escapes thousands of quotes.
  std::size_t length = 2;
  for (char c : text) length += ESCAPED_LENGTH[static_cast<unsigned char>(c)];
  const std::size_t start = out.size();
  out.resize(start + length);
  char* at = out.data() + start;
  *at++ = '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (ESCAPED_LENGTH[byte] == 1) {
      *at++ = c;
    } else {
      at = write_escape(byte, at);
    }
  }
  *at = '"';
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

// JSON text helpers. The string escaper exists for speed: a tool result is also sent as its own
// JSON text inside a string, and the library's general escaper, which decodes UTF-8 as it goes,
// took several times longer than writing the rest of a 500-row page.
#include "mcp/json_text.h"

#include <array>
#include <cstdint>
#include <utility>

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

namespace {

// Builds the value as the library's own parser does, and notes a key that its object already
// holds: the map insertion that places a key says so anyway, so the check costs nothing more.
// The path to a repeat is worked out only when one is found.
class DuplicateNotingBuilder {
 public:
  explicit DuplicateNotingBuilder(ParsedMessage& out) : out_(out) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
  bool string(json::string_t& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(json::binary_t(std::move(value))); }

  bool start_object(std::size_t) {
    open_.push_back({place(json::object()), {}});
    return true;
  }
  bool key(json::string_t& name) {
    Open& object = open_.back();
    // The parser lets the name be moved; a repeated one stays where it is.
    auto [at, added] = object.value->get_ref<json::object_t&>().try_emplace(std::move(name));
    object.member = at;
    if (!added) {
      note_duplicate();
      at->second = nullptr;  // the last value is kept, as the library's parser keeps it
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open_.push_back({place(json::array()), {}});
    return true;
  }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  struct Open {
    json* value;
    json::object_t::iterator member;  // the key being read, in an object
  };

  // Where the next value goes: the root, the end of the open array, or the open key.
  json* place(json value) {
    if (open_.empty()) {
      out_.message = std::move(value);
      return &out_.message;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& array = parent.value->get_ref<json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    parent.member->second = std::move(value);
    return &parent.member->second;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  void note_duplicate() {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      const Open& container = open_[i];
      // An open array's element being read is its last.
      path.push_back(container.value->is_array() ? std::to_string(container.value->size() - 1)
                                                 : container.member->first);
    }
    path.push_back(open_.back().member->first);
    out_.duplicate_keys.push_back(std::move(path));
  }

  ParsedMessage& out_;
  std::vector<Open> open_;
};

}  // namespace

ParsedMessage parse_message(std::string_view line) {
  ParsedMessage parsed;
  DuplicateNotingBuilder builder(parsed);
  json::sax_parse(line, &builder);
  return parsed;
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

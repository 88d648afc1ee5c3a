// Schema generation, argument decoding and result writing from the shared field descriptions.
#include "mcp/record_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brisel::mcp {

using nlohmann::json;

namespace {

// Describes a JSON value the way the error texts name an unexpected input.
std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
  return std::unexpected("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_value(const json& value, std::string_view expected) {
  return std::unexpected("invalid value: " + describe_value(value) + ", expected " + std::string(expected));
}

std::expected<std::uint64_t, std::string> read_unsigned(const json& value, std::string_view expected,
                                                        std::uint64_t max) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > max) return invalid_value(value, expected);
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    const std::int64_t n = value.get<std::int64_t>();
    if (n < 0) return invalid_value(value, expected);
    return static_cast<std::uint64_t>(n);
  }
  return invalid_type(value, expected);
}

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
json finite_or_null(const std::optional<double>& value) { return value ? finite_or_null(*value) : json(nullptr); }

namespace detail {

json enum_def(std::span<const std::string_view> names, std::span<const std::string_view> descriptions,
              std::string_view description) {
  const bool described = !descriptions.empty() && std::ranges::none_of(descriptions, &std::string_view::empty);
  json values = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (described)
      values.push_back({{"type", "string"}, {"const", names[i]}, {"description", descriptions[i]}});
    else
      values.push_back(names[i]);
  }
  if (described) return {{"oneOf", std::move(values)}, {"description", description}};
  return {{"type", "string"}, {"enum", std::move(values)}, {"description", description}};
}

std::unexpected<std::string> unknown_variant(const std::string& text, std::span<const std::string_view> names) {
  std::string expected;
  for (std::string_view name : names) expected += (expected.empty() ? "`" : "` or `") + std::string(name);
  return std::unexpected("unknown variant `" + text + "`, expected " + expected + "`");
}

}  // namespace detail

json object_schema(const RecordShape& record, SchemaDefs& defs) {
  json properties = json::object();
  json required = json::array();
  for (const Field& field : record.fields) {
    json property = field.schema(defs);
    if (!field.description.empty()) property["description"] = field.description;
    if (field.default_keyword) property["default"] = *field.default_keyword;
    properties[std::string(field.name)] = std::move(property);
    if (field.required()) required.push_back(field.name);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

std::expected<void, std::string> decode_object(const RecordShape& record, const json& value, void* out) {
  if (!value.is_object()) return invalid_type(value, "struct " + std::string(record.name));
  for (const Field& field : record.fields) {
    auto it = value.find(field.name);
    if (it == value.end()) {
      if (field.required()) return std::unexpected("missing field `" + std::string(field.name) + "`");
      continue;
    }
    if (field.null_means_absent && it->is_null()) continue;
    if (auto read = field.read(*it, out); !read) return read;
  }
  return {};
}

json record_schema(const RecordShape& record) {
  json defs = json::object();
  json schema = object_schema(record, defs);
  schema["$schema"] = SCHEMA_DIALECT;
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return schema;
}

}  // namespace brisel::mcp

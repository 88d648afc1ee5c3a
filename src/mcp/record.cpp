// Schema generation and argument decoding from the shared field descriptions.
#include "mcp/record.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace brisel::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kFilterParamDescription = "One condition a row must meet.";
constexpr std::string_view kCloseScopeDescription =
    "Which pages to discard. Named explicitly so a closure is never implied.";
constexpr std::string_view kReportSourceDescription = "Which report to read.";

json unsigned_schema(std::string_view format) {
  return {{"type", "integer"}, {"format", format}, {"minimum", 0}};
}

json close_scope_def() {
  return {{"type", "string"}, {"enum", {"current", "all"}}, {"description", kCloseScopeDescription}};
}

json report_source_def() {
  return {{"oneOf",
           {{{"type", "string"}, {"const", "exerciser"}, {"description", "The Exerciser report, `*PX:REPORT:*`."}},
            {{"type", "string"},
             {"const", "la"},
             {"description", "The Logic Analyzer decode report, `*LA:DECODEREPORT:*`."}}}},
          {"description", kReportSourceDescription}};
}

json object_schema(const Record& record, json& defs);

json filter_param_def(json& defs) {
  json schema = object_schema(filter_param_record(), defs);
  schema["description"] = kFilterParamDescription;
  return schema;
}

json type_schema(FieldType type, json& defs) {
  switch (type) {
    case FieldType::Text: return {{"type", "string"}};
    case FieldType::Boolean: return {{"type", "boolean"}};
    case FieldType::Count: return unsigned_schema("uint");
    case FieldType::U64: return unsigned_schema("uint64");
    case FieldType::U32: return unsigned_schema("uint32");
    case FieldType::Number: return {{"type", "number"}, {"format", "double"}};
    case FieldType::OptionalNumber: return {{"type", {"number", "null"}}, {"format", "double"}};
    case FieldType::OptionalText: return {{"type", {"string", "null"}}};
    case FieldType::TextList: return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case FieldType::RowList:
      return {{"type", "array"}, {"items", {{"type", "array"}, {"items", {{"type", "string"}}}}}};
    case FieldType::FilterList:
      if (!defs.contains("FilterParam")) defs["FilterParam"] = filter_param_def(defs);
      return {{"type", "array"}, {"items", {{"$ref", "#/$defs/FilterParam"}}}};
    case FieldType::CloseScope:
      defs["CloseScopeParam"] = close_scope_def();
      return {{"$ref", "#/$defs/CloseScopeParam"}};
    case FieldType::OptionalSource:
      defs["ReportSourceParam"] = report_source_def();
      return {{"anyOf", {{{"$ref", "#/$defs/ReportSourceParam"}}, {{"type", "null"}}}}};
  }
  return json::object();
}

json object_schema(const Record& record, json& defs) {
  json properties = json::object();
  json required = json::array();
  for (const Field& field : record.fields) {
    json property = type_schema(field.type, defs);
    if (!field.description.empty()) property["description"] = field.description;
    if (field.default_keyword) property["default"] = *field.default_keyword;
    properties[std::string(field.name)] = std::move(property);
    if (field.required) required.push_back(field.name);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Describes a JSON value the way the error texts name an unexpected input.
std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

std::expected<json, std::string> decode_value(FieldType type, const json& value);

std::expected<json, std::string> decode_unsigned(const json& value, std::string_view expected,
                                                 std::uint64_t max) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > max)
      return std::unexpected("invalid value: " + describe_value(value) + ", expected " + std::string(expected));
    return value;
  }
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    if (n < 0)
      return std::unexpected("invalid value: " + describe_value(value) + ", expected " + std::string(expected));
    return json(static_cast<std::uint64_t>(n));
  }
  return std::unexpected(invalid_type(value, expected));
}

std::expected<json, std::string> decode_enum(const json& value, std::initializer_list<std::string_view> names,
                                             std::string_view expected) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::string_view name : names)
    if (text == name) return value;
  return std::unexpected("unknown variant `" + text + "`, expected " + std::string(expected));
}

std::expected<json, std::string> decode_string_list(const json& value, bool rows) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  for (const json& item : value) {
    if (rows) {
      auto inner = decode_string_list(item, false);
      if (!inner) return inner;
    } else if (!item.is_string()) {
      return std::unexpected(invalid_type(item, "a string"));
    }
  }
  return value;
}

std::expected<json, std::string> decode_object(const Record& record, const json& value) {
  if (!value.is_object())
    return std::unexpected(invalid_type(value, "struct " + std::string(record.name)));
  json out = json::object();
  for (const Field& field : record.fields) {
    auto it = value.find(field.name);
    bool optional_type = field.type == FieldType::OptionalNumber || field.type == FieldType::OptionalText ||
                         field.type == FieldType::OptionalSource;
    if (it == value.end() || (optional_type && it->is_null())) {
      if (field.required && it == value.end())
        return std::unexpected("missing field `" + std::string(field.name) + "`");
      out[std::string(field.name)] = field.when_absent;
      continue;
    }
    auto decoded = decode_value(field.type, *it);
    if (!decoded) return decoded;
    out[std::string(field.name)] = std::move(*decoded);
  }
  return out;
}

std::expected<json, std::string> decode_value(FieldType type, const json& value) {
  switch (type) {
    case FieldType::Text:
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      return value;
    case FieldType::OptionalText:
      if (!value.is_string() && !value.is_null()) return std::unexpected(invalid_type(value, "a string"));
      return value;
    case FieldType::Boolean:
      if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
      return value;
    case FieldType::Count: return decode_unsigned(value, "usize", std::numeric_limits<std::uint64_t>::max());
    case FieldType::U64: return decode_unsigned(value, "u64", std::numeric_limits<std::uint64_t>::max());
    case FieldType::U32: return decode_unsigned(value, "u32", std::numeric_limits<std::uint32_t>::max());
    case FieldType::Number:
    case FieldType::OptionalNumber:
      if (value.is_null() && type == FieldType::OptionalNumber) return value;
      if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
      return value;
    case FieldType::TextList: return decode_string_list(value, false);
    case FieldType::RowList: return decode_string_list(value, true);
    case FieldType::FilterList: {
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      json out = json::array();
      for (const json& item : value) {
        auto filter = decode_object(filter_param_record(), item);
        if (!filter) return filter;
        out.push_back(std::move(*filter));
      }
      return out;
    }
    case FieldType::CloseScope: return decode_enum(value, {"current", "all"}, "`current` or `all`");
    case FieldType::OptionalSource:
      if (value.is_null()) return value;
      return decode_enum(value, {"exerciser", "la"}, "`exerciser` or `la`");
  }
  return std::unexpected(std::string("unsupported field type"));
}

}  // namespace

const Record& filter_param_record() {
  static const Record record{
      "FilterParam",
      {
          {"column", FieldType::OptionalText, false, nullptr, json(nullptr),
           "Header name to search within. Omit to search every column."},
          {"contains", FieldType::Text, true, nullptr, std::nullopt,
           "Case-insensitive substring the column must contain."},
      }};
  return record;
}

json record_schema(const Record& record) {
  json defs = json::object();
  json schema = object_schema(record, defs);
  schema["$schema"] = kSchemaDialect;
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return schema;
}

std::expected<json, std::string> decode_arguments(const Record& record, const json* arguments) {
  static const json empty = json::object();
  return decode_object(record, arguments ? *arguments : empty);
}

}  // namespace brisel::mcp

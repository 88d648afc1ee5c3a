// Schema generation, argument decoding and result writing from the shared field descriptions.
#include "mcp/record.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "mcp/json_text.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view FILTER_PARAM_DESCRIPTION = "One condition a row must meet.";
constexpr std::string_view CLOSE_SCOPE_DESCRIPTION =
    "Which pages to discard. Named explicitly so a closure is never implied.";
constexpr std::string_view REPORT_SOURCE_DESCRIPTION = "Which report to read.";

// The names of an enumeration's values as arguments carry them, in the schema's order.
template <class E>
using Names = std::array<std::pair<E, std::string_view>, 2>;

// This order is also the order of the schema's "enum" and of the names listed in read_enum's
// error. Names holds exactly two entries, so a third value needs a larger array.
constexpr Names<CloseScope> CLOSE_SCOPE_NAMES = {{{CloseScope::Current, "current"}, {CloseScope::All, "all"}}};
// The core names the two reports; the schema lists them in this order.
const Names<ReportSource>& report_source_names() {
  // Built on the first call, so the core is not asked for names during static initialization. The
  // entries are views, so the text they point at must live as long as the program uses this table.
  static const Names<ReportSource> names = {{{ReportSource::Exerciser, report_source_name(ReportSource::Exerciser)},
                                             {ReportSource::La, report_source_name(ReportSource::La)}}};
  return names;
}

// Matched by index with report_source_names(), so a change to the order or number of entries in
// one must be made in the other.
constexpr std::string_view REPORT_SOURCE_VALUE_DESCRIPTION[] = {
    "The Exerciser report, `*PX:REPORT:*`.", "The Logic Analyzer decode report, `*LA:DECODEREPORT:*`."};

// A value that is not in the table gives an empty view, which write_value would turn into an empty
// string.
template <class E>
std::string_view name_of(const Names<E>& names, E value) {
  for (const auto& [each, name] : names)
    if (each == value) return name;
  return {};
}

// Only the lower bound is a schema keyword; the upper one is merely hinted at by "format".
json unsigned_schema(std::string_view format) { return {{"type", "integer"}, {"format", format}, {"minimum", 0}}; }

json close_scope_def() {
  json values = json::array();
  for (const auto& [scope, name] : CLOSE_SCOPE_NAMES) values.push_back(name);
  return {{"type", "string"}, {"enum", std::move(values)}, {"description", CLOSE_SCOPE_DESCRIPTION}};
}

// A plain "enum" has no place for a text per value, so each value becomes its own "const" schema
// under "oneOf".
json report_source_def() {
  json values = json::array();
  for (std::size_t i = 0; i < report_source_names().size(); ++i)
    values.push_back({{"type", "string"},
                      {"const", report_source_names()[i].second},
                      {"description", REPORT_SOURCE_VALUE_DESCRIPTION[i]}});
  return {{"oneOf", std::move(values)}, {"description", REPORT_SOURCE_DESCRIPTION}};
}

// Declared ahead because the schema functions call each other: object_schema calls type_schema,
// which for a filter list calls filter_param_def, which calls object_schema again for the nested
// record.
json object_schema(const RecordShape& record, json& defs);

json filter_param_def(json& defs) {
  // The nested record shares the root's defs, so named types it used would land beside
  // FilterParam, where the "#/$defs/" references look for them.
  json schema = object_schema(filter_param_record(), defs);
  schema["description"] = FILTER_PARAM_DESCRIPTION;
  return schema;
}

// Returns the schema to place at the property itself. For a named type that is only a reference,
// and the definition is added to defs as a side effect.
json type_schema(FieldType type, json& defs) {
  switch (type) {
    case FieldType::Text:
      return {{"type", "string"}};
    case FieldType::Boolean:
      return {{"type", "boolean"}};
    case FieldType::Count:
      return unsigned_schema("uint");
    case FieldType::U64:
      return unsigned_schema("uint64");
    case FieldType::U32:
      return unsigned_schema("uint32");
    case FieldType::Number:
      return {{"type", "number"}, {"format", "double"}};
    case FieldType::OptionalNumber:
      // The inner braces hold two plain strings, not pairs, so they become the array ["number",
      // "null"].
      return {{"type", {"number", "null"}}, {"format", "double"}};
    case FieldType::OptionalText:
      return {{"type", {"string", "null"}}};
    case FieldType::TextList:
      return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case FieldType::RowList:
      return {{"type", "array"}, {"items", {{"type", "array"}, {"items", {{"type", "string"}}}}}};
    case FieldType::FilterList:
      // The check avoids building the definition again when a record has more than one filter
      // list.
      if (!defs.contains("FilterParam")) defs["FilterParam"] = filter_param_def(defs);
      return {{"type", "array"}, {"items", {{"$ref", "#/$defs/FilterParam"}}}};
    case FieldType::CloseScope:
      defs["CloseScopeParam"] = close_scope_def();
      return {{"$ref", "#/$defs/CloseScopeParam"}};
    case FieldType::OptionalSource:
      defs["ReportSourceParam"] = report_source_def();
      // The shared definition admits only the two names, so null is allowed beside the reference
      // instead of inside it.
      return {{"anyOf", {{{"$ref", "#/$defs/ReportSourceParam"}}, {{"type", "null"}}}}};
  }
  return json::object();
}

// Builds the schema of one record without "$schema" or "$defs", which belong to the root and are
// added by record_schema.
json object_schema(const RecordShape& record, json& defs) {
  json properties = json::object();
  json required = json::array();
  for (const Field& field : record.fields) {
    json property = type_schema(field.type, defs);
    // For a kind that returns a "$ref" the description stands next to it, which draft 2020-12
    // permits; earlier drafts such as draft 7 ignore keywords beside a reference.
    if (!field.description.empty()) property["description"] = field.description;
    // The optional separates no default at all from a default of null: the latter is still
    // written, as "default": null.
    if (field.default_keyword) property["default"] = *field.default_keyword;
    // The library's standard object type sorts its keys, so the properties appear alphabetically;
    // only "required" keeps the record's order.
    properties[std::string(field.name)] = std::move(property);
    if (field.required()) required.push_back(field.name);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Describes a JSON value the way the error texts name an unexpected input.
std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // The library's parser stores non-negative integers as unsigned and negative ones as signed,
    // so both cases occur in arguments.
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // Dumping adds the quotes and escapes; the replace handler keeps invalid UTF-8 from throwing
      // while an error text is being made.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the wrong kind of JSON value, for example: invalid type: string "5", expected u32.
std::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
  return std::unexpected("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

// For the right kind outside its range, for example -1 for a Count: invalid value: integer `-1`,
// expected usize.
std::unexpected<std::string> invalid_value(const json& value, std::string_view expected) {
  return std::unexpected("invalid value: " + describe_value(value) + ", expected " + std::string(expected));
}

// Accepts integers only. 5.0 is parsed as floating point, so it is refused as an invalid type even
// though it is whole.
std::expected<std::uint64_t, std::string> read_unsigned(const json& value, std::string_view expected,
                                                        std::uint64_t max) {
  // Tested first because is_number_integer is true for unsigned values as well, and reading one
  // above 2^63 - 1 as int64 would make it negative.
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

// Matches the exact, case-sensitive name and leaves out untouched when none fits.
template <class E>
std::expected<void, std::string> read_enum(const json& value, const Names<E>& names, E& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  const auto& text = value.get_ref<const std::string&>();
  std::string expected;
  for (const auto& [each, name] : names) {
    if (text == name) {
      out = each;
      return {};
    }
    // Each step leaves the last name's backtick open: "`current", then "`current` or `all". The
    // return below closes it.
    expected += (expected.empty() ? "`" : "` or `") + std::string(name);
  }
  return std::unexpected("unknown variant `" + text + "`, expected " + expected + "`");
}

}  // namespace

// The C++ type of out selects the overload; the FieldType is unnamed where it makes no difference.
std::expected<void, std::string> read_value(FieldType, const json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return {};
}

std::expected<void, std::string> read_value(FieldType, const json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return {};
}

// Count and U64 share this C++ type, so the FieldType is needed to pick the type name in the
// error.
std::expected<void, std::string> read_value(FieldType type, const json& value, std::uint64_t& out) {
  auto number =
      read_unsigned(value, type == FieldType::Count ? "usize" : "u64", std::numeric_limits<std::uint64_t>::max());
  if (!number) return std::unexpected(std::move(number.error()));
  out = *number;
  return {};
}

std::expected<void, std::string> read_value(FieldType, const json& value, std::uint32_t& out) {
  auto number = read_unsigned(value, "u32", std::numeric_limits<std::uint32_t>::max());
  if (!number) return std::unexpected(std::move(number.error()));
  out = static_cast<std::uint32_t>(*number);
  return {};
}

std::expected<void, std::string> read_value(FieldType, const json& value, double& out) {
  // Integers pass too, so 5 is read as 5.0; above 2^53 an integer may be rounded.
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return {};
}

std::expected<void, std::string> read_value(FieldType type, const json& value, std::optional<double>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  // emplace yields a plain double&, which selects the overload above. If that read fails, out is
  // left holding 0 rather than empty; decode_arguments discards the whole struct on an error.
  return read_value(type, value, out.emplace());
}

std::expected<void, std::string> read_value(FieldType type, const json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_value(type, value, out.emplace());
}

std::expected<void, std::string> read_value(FieldType type, const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  // Stops at the first bad item, leaving the earlier ones in out. The error describes the item but
  // not its position.
  for (const json& item : value)
    if (auto read = read_value(type, item, out.emplace_back()); !read) return read;
  return {};
}

std::expected<void, std::string> read_value(FieldType type, const json& value,
                                            std::vector<std::vector<std::string>>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  // Each row goes through the list-of-strings overload, so a row that is not an array is refused,
  // while rows of different lengths are accepted.
  for (const json& item : value)
    if (auto read = read_value(type, item, out.emplace_back()); !read) return read;
  return {};
}

std::expected<void, std::string> read_value(FieldType, const json& value, std::vector<FilterParam>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  // Each item is decoded as a record of its own, so an item without its text fails with: missing
  // field `contains`.
  for (const json& item : value)
    if (auto read = decode_object(filter_param_record(), item, &out.emplace_back()); !read) return read;
  return {};
}

std::expected<void, std::string> read_value(FieldType, const json& value, CloseScope& out) {
  return read_enum(value, CLOSE_SCOPE_NAMES, out);
}

std::expected<void, std::string> read_value(FieldType, const json& value, std::optional<ReportSource>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_enum(value, report_source_names(), out.emplace());
}

json write_value(std::string&& value) { return json(std::move(value)); }
json write_value(bool value) { return json(value); }
json write_value(std::uint64_t value) { return json(value); }
json write_value(std::uint32_t value) { return json(value); }
json write_value(double value) { return finite_or_null(value); }
json write_value(std::optional<double>&& value) { return finite_or_null(value); }
json write_value(std::optional<std::string>&& value) { return value ? json(std::move(*value)) : json(nullptr); }

json write_value(std::vector<std::string>&& value) {
  // Filled as the library's own array type, so space can be reserved and the strings moved in; the
  // return converts it to a json value.
  json::array_t items;
  items.reserve(value.size());
  for (std::string& item : value) items.emplace_back(std::move(item));
  return items;
}

json write_value(std::vector<std::vector<std::string>>&& value) { return table_json(std::move(value)); }

json write_value(std::vector<FilterParam>&& value) {
  json items = json::array();
  // encode_result takes its struct by value, so moving the filter in avoids copying its strings.
  for (FilterParam& filter : value) items.push_back(encode_result(filter_param_record(), std::move(filter)));
  return items;
}

json write_value(CloseScope value) { return name_of(CLOSE_SCOPE_NAMES, value); }

json write_value(std::optional<ReportSource>&& value) {
  return value ? json(name_of(report_source_names(), *value)) : json(nullptr);
}

// The readers cast out to the struct they were made for, and nothing here can check that the
// pointer matches the record. decode_arguments ties the two together through Record<T>. Fields are
// read in record order and the first failure ends the call, with earlier fields already written.
std::expected<void, std::string> decode_object(const RecordShape& record, const json& value, void* out) {
  if (!value.is_object()) return invalid_type(value, "struct " + std::string(record.name));
  for (const Field& field : record.fields) {
    auto it = value.find(field.name);
    if (it == value.end()) {
      if (field.required()) return std::unexpected("missing field `" + std::string(field.name) + "`");
      // An absent field keeps whatever the struct already holds, so callers pass a freshly
      // initialised one.
      continue;
    }
    // An explicit null means the same as absent for the kinds that allow nothing.
    const bool allows_null = field.type == FieldType::OptionalNumber || field.type == FieldType::OptionalText ||
                             field.type == FieldType::OptionalSource;
    // Skipping keeps the struct's own default, whereas the reader would reset the field to empty.
    // A null for any other kind goes on to its reader and is refused there.
    if (allows_null && it->is_null()) continue;
    if (auto read = field.read(*it, out); !read) return read;
  }
  return {};
}

// Built once, on the first call, and kept for the rest of the run, so the returned reference stays
// valid.
const Record<FilterParam>& filter_param_record() {
  static const Record<FilterParam> record{
      "FilterParam",
      {
          field<FieldType::OptionalText>(&FilterParam::column, "column", Presence::ShownDefault,
                                         "Header name to search within. Omit to search every column."),
          field<FieldType::Text>(&FilterParam::contains, "contains", Presence::Required,
                                 "Case-insensitive substring the column must contain."),
      }};
  return record;
}

json record_schema(const RecordShape& record) {
  json defs = json::object();
  // Must run before defs is tested below, since building the properties is what fills it.
  json schema = object_schema(record, defs);
  schema["$schema"] = SCHEMA_DIALECT;
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return schema;
}

// JSON has no NaN or infinity, so the value itself becomes null here.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
// An absent number and a non-finite one both come out as null, so a reader of the result cannot
// tell them apart.
json finite_or_null(const std::optional<double>& value) { return value ? finite_or_null(*value) : json(nullptr); }

}  // namespace brisel::mcp

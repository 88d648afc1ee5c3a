// One description per record drives its JSON Schema, the decoding of tool arguments into the
// record's struct, and the writing of a result struct as JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/adapter.h"

namespace brisel::mcp {

/// The kinds of field a record can hold; each fixes its property schema, its decoding and the
/// C++ type that holds it (FieldValue).
enum class FieldType {
  Text,            ///< a string
  Boolean,         ///< true or false
  Count,           ///< unsigned machine word (64 bits)
  U64,             ///< unsigned 64-bit integer
  U32,             ///< unsigned 32-bit integer
  Number,          ///< double
  OptionalNumber,  ///< double or null
  OptionalText,    ///< string or null
  TextList,        ///< array of strings
  RowList,         ///< array of arrays of strings
  FilterList,      ///< array of FilterParam
  CloseScope,      ///< "current" or "all"
  OptionalSource,  ///< "exerciser", "la" or null
};

/// Which pages close_capture discards.
enum class CloseScope { Current, All };

/// One condition of query_transactions, as the core takes it: absent `column` searches every
/// column.
using FilterParam = RowFilter;

template <FieldType>
struct FieldValue;
template <>
struct FieldValue<FieldType::Text> {
  using type = std::string;
};
template <>
struct FieldValue<FieldType::Boolean> {
  using type = bool;
};
template <>
struct FieldValue<FieldType::Count> {
  using type = std::uint64_t;
};
template <>
struct FieldValue<FieldType::U64> {
  using type = std::uint64_t;
};
template <>
struct FieldValue<FieldType::U32> {
  using type = std::uint32_t;
};
template <>
struct FieldValue<FieldType::Number> {
  using type = double;
};
template <>
struct FieldValue<FieldType::OptionalNumber> {
  using type = std::optional<double>;
};
template <>
struct FieldValue<FieldType::OptionalText> {
  using type = std::optional<std::string>;
};
template <>
struct FieldValue<FieldType::TextList> {
  using type = std::vector<std::string>;
};
template <>
struct FieldValue<FieldType::RowList> {
  using type = std::vector<std::vector<std::string>>;
};
template <>
struct FieldValue<FieldType::FilterList> {
  using type = std::vector<FilterParam>;
};
template <>
struct FieldValue<FieldType::CloseScope> {
  using type = CloseScope;
};
template <>
struct FieldValue<FieldType::OptionalSource> {
  using type = std::optional<ReportSource>;
};

/// Whether a field must be given, and whether the schema shows the value it takes otherwise.
enum class Presence {
  Required,      ///< listed under "required"; a call without it is refused
  Optional,      ///< keeps the struct's own default when absent (or null, for the optional kinds)
  ShownDefault,  ///< as Optional, and the schema shows that default as "default"
};

/// Reading a field's JSON value into its C++ type; the error is the reader's description.
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, std::string& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, bool& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, std::uint64_t& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, std::uint32_t& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, double& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, std::optional<double>& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value,
                                            std::optional<std::string>& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, std::vector<std::string>& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value,
                                            std::vector<std::vector<std::string>>& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, std::vector<FilterParam>& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value, CloseScope& out);
std::expected<void, std::string> read_value(FieldType type, const nlohmann::json& value,
                                            std::optional<ReportSource>& out);

/// Writing a field's value as JSON, moving it out. Numbers that are not finite become null.
nlohmann::json write_value(std::string&& value);
nlohmann::json write_value(bool value);
nlohmann::json write_value(std::uint64_t value);
nlohmann::json write_value(std::uint32_t value);
nlohmann::json write_value(double value);
nlohmann::json write_value(std::optional<double>&& value);
nlohmann::json write_value(std::optional<std::string>&& value);
nlohmann::json write_value(std::vector<std::string>&& value);
nlohmann::json write_value(std::vector<std::vector<std::string>>&& value);
nlohmann::json write_value(std::vector<FilterParam>&& value);
nlohmann::json write_value(CloseScope value);
nlohmann::json write_value(std::optional<ReportSource>&& value);

/// One field of a record, with access to its member in the record's struct (passed as void*,
/// always of the struct the field was made for).
struct Field {
  std::string_view name;
  FieldType type;
  Presence presence;
  /// Empty: the property has no "description".
  std::string_view description;
  /// What the schema shows as "default"; set from the struct's own default for ShownDefault.
  std::optional<nlohmann::json> default_keyword;
  std::function<std::expected<void, std::string>(const nlohmann::json& value, void* record)> read;
  std::function<nlohmann::json(void* record)> write;

  bool required() const { return presence == Presence::Required; }
};

/// A field of struct T: only a Record<T> takes it, so its accessors always get a T.
template <class T>
struct FieldOf {
  Field field;
};

/// A field of struct T held in `member`; its C++ type must be the one its kind calls for.
template <FieldType F, class T>
FieldOf<T> field(typename FieldValue<F>::type T::*member, std::string_view name, Presence presence,
                 std::string_view description = {}) {
  return {Field{name, F, presence, description, std::nullopt,
                [member](const nlohmann::json& value, void* record) {
                  return read_value(F, value, static_cast<T*>(record)->*member);
                },
                [member](void* record) { return write_value(std::move(static_cast<T*>(record)->*member)); }}};
}

/// The fields of a record, in their order, whatever struct holds them.
struct RecordShape {
  std::string_view name;
  std::vector<Field> fields;
};

/// The fields of struct T. The defaults of absent fields, and the "default" keywords the
/// schema shows, are the struct's own default member values.
template <class T>
struct Record : RecordShape {
  Record(std::string_view record_name, std::initializer_list<FieldOf<T>> record_fields) : RecordShape{record_name, {}} {
    T blank{};
    for (const FieldOf<T>& each : record_fields) {
      Field& f = fields.emplace_back(each.field);
      if (f.presence == Presence::ShownDefault) f.default_keyword = f.write(&blank);
    }
  }
};

/// The draft 2020-12 meta-schema identifier written as "$schema" at every generated root.
inline constexpr std::string_view SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema";

/// The root object schema of `record`, with "$defs" for the named types it uses.
nlohmann::json record_schema(const RecordShape& record);

/// Reads an object into the struct at `out`, field by field; keys that name no field are
/// ignored. The error text is what follows "failed to deserialize parameters: ".
std::expected<void, std::string> decode_object(const RecordShape& record, const nlohmann::json& value, void* out);

/// Decodes tool arguments (absent counts as an empty object) into a T.
template <class T>
std::expected<T, std::string> decode_arguments(const Record<T>& record, const nlohmann::json* arguments) {
  static const nlohmann::json EMPTY = nlohmann::json::object();
  T out{};
  auto read = decode_object(record, arguments ? *arguments : EMPTY, &out);
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

/// A result struct as its JSON object, every field present; the struct is used up.
template <class T>
nlohmann::json encode_result(const Record<T>& record, T value) {
  nlohmann::json out = nlohmann::json::object();
  for (const Field& f : record.fields) out[std::string(f.name)] = f.write(&value);
  return out;
}

/// The FilterParam record, shared by the schema of its list and its decoding.
const Record<FilterParam>& filter_param_record();

/// A double as JSON: null when it is not finite.
nlohmann::json finite_or_null(double value);
nlohmann::json finite_or_null(const std::optional<double>& value);

}  // namespace brisel::mcp

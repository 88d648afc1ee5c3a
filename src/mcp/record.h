// One description per record drives both its JSON Schema and the decoding of tool arguments.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::mcp {

/// The kinds of field a record can hold; each fixes its property schema and its decoding.
enum class FieldType {
  Text,             ///< a string
  Boolean,          ///< true or false
  Count,            ///< unsigned machine word (64 bits)
  U64,              ///< unsigned 64-bit integer
  U32,              ///< unsigned 32-bit integer
  Number,           ///< double
  OptionalNumber,   ///< double or null
  OptionalText,     ///< string or null
  TextList,         ///< array of strings
  RowList,          ///< array of arrays of strings
  FilterList,       ///< array of FilterParam
  CloseScope,       ///< "current" or "all"
  OptionalSource,   ///< "exerciser", "la" or null
};

struct Field {
  std::string_view name;
  FieldType type;
  bool required = true;
  /// The value taken when the field is absent (null when there is none).
  nlohmann::json when_absent = nullptr;
  /// The "default" keyword the schema shows, if any.
  std::optional<nlohmann::json> default_keyword;
  /// Empty: the property has no "description".
  std::string_view description;
};

struct Record {
  std::string_view name;
  std::vector<Field> fields;
};

/// The draft 2020-12 meta-schema identifier written as "$schema" at every generated root.
inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

/// The root object schema of `record`, with "$defs" for the named types it uses.
nlohmann::json record_schema(const Record& record);

/// Decodes tool arguments (absent counts as an empty object) into an object holding every
/// field of `record`, defaults applied and nulls for absent optionals. The error text is what
/// follows "failed to deserialize parameters: ".
std::expected<nlohmann::json, std::string> decode_arguments(const Record& record,
                                                            const nlohmann::json* arguments);

/// The FilterParam record, shared by the schema of its list and its decoding.
const Record& filter_param_record();

}  // namespace brisel::mcp

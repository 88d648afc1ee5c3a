// One description per record drives its JSON Schema, the decoding of tool arguments into the
// record's struct, and the writing of a result struct as JSON. The C++ type of each field
// chooses its codec; this layer knows nothing of the records themselves.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::mcp {

/// The schemas named under "$defs" at a generated root, filled in as the properties use them.
using SchemaDefs = nlohmann::json;

/// How a value of type T is described, read and written: specialised per type. Each codec has
///   static nlohmann::json schema(SchemaDefs&);   the property schema of a value
///   static std::expected<void, std::string> read(const nlohmann::json&, T&);
///                                               the error is the reader's description
///   static nlohmann::json write(T&&);           the value as JSON, moved out
/// and `null_means_absent`: whether an explicit null leaves the field as if it were absent.
template <class T>
struct Codec;

/// The refusals the codecs share, worded as the decoding errors have always been.
std::unexpected<std::string> invalid_type(const nlohmann::json& value, std::string_view expected);
std::unexpected<std::string> invalid_value(const nlohmann::json& value, std::string_view expected);
/// An unsigned integer no larger than `max`; `expected` names it in a refusal.
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::string_view expected,
                                                        std::uint64_t max);

/// A double as JSON: null when it is not finite.
nlohmann::json finite_or_null(double value);
nlohmann::json finite_or_null(const std::optional<double>& value);

template <>
struct Codec<std::string> {
  static constexpr bool null_means_absent = false;
  static nlohmann::json schema(SchemaDefs&) { return {{"type", "string"}}; }
  static std::expected<void, std::string> read(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return {};
  }
  static nlohmann::json write(std::string&& value) { return nlohmann::json(std::move(value)); }
};

template <>
struct Codec<bool> {
  static constexpr bool null_means_absent = false;
  static nlohmann::json schema(SchemaDefs&) { return {{"type", "boolean"}}; }
  static std::expected<void, std::string> read(const nlohmann::json& value, bool& out) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    out = value.get<bool>();
    return {};
  }
  static nlohmann::json write(bool value) { return nlohmann::json(value); }
};

/// An unsigned integer of `Unsigned`, described by its schema `format` and named `expected` in
/// refusals.
template <std::unsigned_integral Unsigned, const char* format, const char* expected>
struct UnsignedCodec {
  static constexpr bool null_means_absent = false;
  static nlohmann::json schema(SchemaDefs&) { return {{"type", "integer"}, {"format", format}, {"minimum", 0}}; }
  static std::expected<void, std::string> read(const nlohmann::json& value, Unsigned& out) {
    auto number = read_unsigned(value, expected, std::numeric_limits<Unsigned>::max());
    if (!number) return std::unexpected(std::move(number.error()));
    out = static_cast<Unsigned>(*number);
    return {};
  }
  static nlohmann::json write(Unsigned value) { return nlohmann::json(value); }
};

namespace codec_names {
inline constexpr char UINT64[] = "uint64";
inline constexpr char U64[] = "u64";
inline constexpr char UINT32[] = "uint32";
inline constexpr char U32[] = "u32";
inline constexpr char UINT[] = "uint";
inline constexpr char USIZE[] = "usize";
}  // namespace codec_names

template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, codec_names::UINT64, codec_names::U64> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, codec_names::UINT32, codec_names::U32> {};

/// A count of rows or items, held in 64 bits but described as a machine word ("uint", and
/// "usize" in refusals). Its C++ type is the one of a 64-bit value, so a field names it.
using CountCodec = UnsignedCodec<std::uint64_t, codec_names::UINT, codec_names::USIZE>;

template <>
struct Codec<double> {
  static constexpr bool null_means_absent = false;
  static nlohmann::json schema(SchemaDefs&) { return {{"type", "number"}, {"format", "double"}}; }
  static std::expected<void, std::string> read(const nlohmann::json& value, double& out) {
    if (!value.is_number()) return invalid_type(value, "f64");
    out = value.get<double>();
    return {};
  }
  static nlohmann::json write(double value) { return finite_or_null(value); }
};

/// Null or a T. The schema adds "null" to a plain type, and offers null beside anything else.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool null_means_absent = true;
  static nlohmann::json schema(SchemaDefs& defs) {
    nlohmann::json inner = Codec<T>::schema(defs);
    if (auto type = inner.find("type"); type != inner.end() && type->is_string()) {
      *type = {*type, "null"};
      return inner;
    }
    return {{"anyOf", {std::move(inner), {{"type", "null"}}}}};
  }
  static std::expected<void, std::string> read(const nlohmann::json& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return Codec<T>::read(value, out.emplace());
  }
  static nlohmann::json write(std::optional<T>&& value) {
    return value ? Codec<T>::write(std::move(*value)) : nlohmann::json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool null_means_absent = false;
  static nlohmann::json schema(SchemaDefs& defs) { return {{"type", "array"}, {"items", Codec<T>::schema(defs)}}; }
  static std::expected<void, std::string> read(const nlohmann::json& value, std::vector<T>& out) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.size());
    for (const nlohmann::json& item : value)
      if (auto read = Codec<T>::read(item, out.emplace_back()); !read) return read;
    return {};
  }
  static nlohmann::json write(std::vector<T>&& value) {
    nlohmann::json::array_t items;
    items.reserve(value.size());
    for (T& item : value) items.emplace_back(Codec<T>::write(std::move(item)));
    return items;
  }
};

/// One value of an enumeration as arguments carry it; a description, when every value has
/// one, lists the values one by one in the schema.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
  std::string_view description = {};
};

/// The names of enumeration E: specialised beside the enum with
///   static constexpr std::string_view schema_name;   its entry under "$defs"
///   static constexpr std::string_view description;
///   static std::span<const EnumName<E>> values();    in the schema's order
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  { EnumNames<E>::values() } -> std::convertible_to<std::span<const EnumName<E>>>;
  { EnumNames<E>::schema_name } -> std::convertible_to<std::string_view>;
  { EnumNames<E>::description } -> std::convertible_to<std::string_view>;
};

namespace detail {
/// The "$defs" entry of a named enumeration: a list of names, or the values one by one when
/// they are described.
nlohmann::json enum_def(std::span<const std::string_view> names, std::span<const std::string_view> descriptions,
                        std::string_view description);
/// The refusal of a string that names no value: "unknown variant `x`, expected `a` or `b`".
std::unexpected<std::string> unknown_variant(const std::string& text, std::span<const std::string_view> names);
}  // namespace detail

template <NamedEnum E>
struct Codec<E> {
  static constexpr bool null_means_absent = false;
  static nlohmann::json schema(SchemaDefs& defs) {
    const std::string key(EnumNames<E>::schema_name);
    if (!defs.contains(key)) {
      std::vector<std::string_view> names, descriptions;
      for (const EnumName<E>& each : EnumNames<E>::values()) {
        names.push_back(each.name);
        descriptions.push_back(each.description);
      }
      defs[key] = detail::enum_def(names, descriptions, EnumNames<E>::description);
    }
    return {{"$ref", "#/$defs/" + key}};
  }
  static std::expected<void, std::string> read(const nlohmann::json& value, E& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    const auto& text = value.get_ref<const std::string&>();
    for (const EnumName<E>& each : EnumNames<E>::values()) {
      if (text == each.name) {
        out = each.value;
        return {};
      }
    }
    std::vector<std::string_view> names;
    for (const EnumName<E>& each : EnumNames<E>::values()) names.push_back(each.name);
    return detail::unknown_variant(text, names);
  }
  static nlohmann::json write(E value) {
    for (const EnumName<E>& each : EnumNames<E>::values())
      if (each.value == value) return each.name;
    return nlohmann::json(nullptr);
  }
};

/// Whether a field must be given, and whether the schema shows the value it takes otherwise.
enum class Presence {
  Required,      ///< listed under "required"; a call without it is refused
  Optional,      ///< keeps the struct's own default when absent (or null, for the optional kinds)
  ShownDefault,  ///< as Optional, and the schema shows that default as "default"
};

/// One field of a record, with access to its member in the record's struct (passed as void*,
/// always of the struct the field was made for).
struct Field {
  std::string_view name;
  Presence presence;
  /// Empty: the property has no "description".
  std::string_view description;
  /// An explicit null leaves the member as if the key were absent.
  bool null_means_absent = false;
  /// What the schema shows as "default"; set from the struct's own default for ShownDefault.
  std::optional<nlohmann::json> default_keyword;
  nlohmann::json (*schema)(SchemaDefs& defs) = nullptr;
  std::function<std::expected<void, std::string>(const nlohmann::json& value, void* record)> read;
  std::function<nlohmann::json(void* record)> write;

  bool required() const { return presence == Presence::Required; }
};

/// A field of struct T: only a Record<T> takes it, so its accessors always get a T.
template <class T>
struct FieldOf {
  Field field;
};

/// A field of struct T held in `member`, read and written by the codec of its C++ type, or by
/// `C` when one is named (a value whose wire form is not its type's, such as a count).
template <class C = void, class T, class V>
FieldOf<T> field(V T::*member, std::string_view name, Presence presence, std::string_view description = {}) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
  return {Field{name, presence, description, Chosen::null_means_absent, std::nullopt, &Chosen::schema,
                [member](const nlohmann::json& value, void* record) {
                  return Chosen::read(value, static_cast<T*>(record)->*member);
                },
                [member](void* record) { return Chosen::write(std::move(static_cast<T*>(record)->*member)); }}};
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

/// The object schema of `record` without its root keywords; named types go to `defs`.
nlohmann::json object_schema(const RecordShape& record, SchemaDefs& defs);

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

/// A record nested in another as a named type: specialised beside the struct with
///   static const Record<T>& record();            its name is the entry under "$defs"
///   static constexpr std::string_view description;
template <class T>
struct NestedRecord;

template <class T>
concept Nested = requires {
  { NestedRecord<T>::record() } -> std::convertible_to<const Record<T>&>;
  { NestedRecord<T>::description } -> std::convertible_to<std::string_view>;
};

template <Nested T>
struct Codec<T> {
  static constexpr bool null_means_absent = false;
  static nlohmann::json schema(SchemaDefs& defs) {
    const Record<T>& record = NestedRecord<T>::record();
    const std::string key(record.name);
    if (!defs.contains(key)) {
      nlohmann::json def = object_schema(record, defs);
      def["description"] = NestedRecord<T>::description;
      defs[key] = std::move(def);
    }
    return {{"$ref", "#/$defs/" + key}};
  }
  static std::expected<void, std::string> read(const nlohmann::json& value, T& out) {
    return decode_object(NestedRecord<T>::record(), value, &out);
  }
  static nlohmann::json write(T&& value) { return encode_result(NestedRecord<T>::record(), std::move(value)); }
};

}  // namespace brisel::mcp

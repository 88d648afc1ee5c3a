// The generic record layer on records of its own: an enumeration added by one specialisation
// beside its struct, in plain, optional and list fields, and a nested record.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/record_codec.h"

namespace brisel::mcp {

enum class Speed { Slow, Fast };
enum class Lane { Left, Right };

template <>
struct EnumNames<Speed> {
  static constexpr std::string_view schema_name = "SpeedParam";
  static constexpr std::string_view description = "How fast.";
  static std::span<const EnumName<Speed>> values() {
    static constexpr EnumName<Speed> NAMES[] = {{Speed::Slow, "slow"}, {Speed::Fast, "fast"}};
    return NAMES;
  }
};

// Described values are listed one by one.
template <>
struct EnumNames<Lane> {
  static constexpr std::string_view schema_name = "LaneParam";
  static constexpr std::string_view description = "Which lane.";
  static std::span<const EnumName<Lane>> values() {
    static constexpr EnumName<Lane> NAMES[] = {{Lane::Left, "left", "The left one."},
                                               {Lane::Right, "right", "The right one."}};
    return NAMES;
  }
};

struct Stop {
  std::string name;
  std::uint32_t minutes = 5;
};

template <>
struct NestedRecord<Stop> {
  static const Record<Stop>& record() {
    static const Record<Stop> r{
        "Stop",
        {field(&Stop::name, "name", Presence::Required), field(&Stop::minutes, "minutes", Presence::ShownDefault)}};
    return r;
  }
  static constexpr std::string_view description = "A stop on the way.";
};

namespace {

using nlohmann::json;

struct Trip {
  Speed speed = Speed::Slow;
  std::optional<Speed> fallback;
  std::vector<Speed> legs;
  std::optional<Lane> lane;
  std::vector<Stop> stops;
  std::uint64_t distance = 0;
};

const Record<Trip>& trip() {
  static const Record<Trip> r{"Trip",
                              {
                                  field(&Trip::speed, "speed", Presence::ShownDefault),
                                  field(&Trip::fallback, "fallback", Presence::Optional),
                                  field(&Trip::legs, "legs", Presence::Optional),
                                  field(&Trip::lane, "lane", Presence::Optional),
                                  field(&Trip::stops, "stops", Presence::Optional),
                                  field<CountCodec>(&Trip::distance, "distance", Presence::Optional),
                              }};
  return r;
}

TEST(RecordCodec, TheSchemaOfEachKindAndEachNamedTypeOnce) {
  EXPECT_EQ(record_schema(trip()), json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "speed": {"$ref": "#/$defs/SpeedParam", "default": "slow"},
      "fallback": {"anyOf": [{"$ref": "#/$defs/SpeedParam"}, {"type": "null"}]},
      "legs": {"type": "array", "items": {"$ref": "#/$defs/SpeedParam"}},
      "lane": {"anyOf": [{"$ref": "#/$defs/LaneParam"}, {"type": "null"}]},
      "stops": {"type": "array", "items": {"$ref": "#/$defs/Stop"}},
      "distance": {"type": "integer", "format": "uint", "minimum": 0}},
    "$defs": {
      "SpeedParam": {"type": "string", "enum": ["slow", "fast"], "description": "How fast."},
      "LaneParam": {"description": "Which lane.", "oneOf": [
        {"type": "string", "const": "left", "description": "The left one."},
        {"type": "string", "const": "right", "description": "The right one."}]},
      "Stop": {"type": "object", "description": "A stop on the way.",
        "properties": {"name": {"type": "string"},
                       "minutes": {"type": "integer", "format": "uint32", "minimum": 0, "default": 5}},
        "required": ["name"]}}})"));
}

TEST(RecordCodec, DecodesAndWritesBackByName) {
  struct Case {
    const char* label;
    const char* arguments;
    const char* expected;  ///< decoded and written back, or the error text when `fails`
    bool fails = false;
  };
  const Case cases[] = {
      {"defaults", "{}", R"({"distance":0,"fallback":null,"lane":null,"legs":[],"speed":"slow","stops":[]})"},
      {"every kind",
       R"({"speed":"fast","fallback":"slow","legs":["fast","slow"],"lane":"right",)"
       R"("stops":[{"name":"a"},{"name":"b","minutes":7}],"distance":12})",
       R"({"distance":12,"fallback":"slow","lane":"right","legs":["fast","slow"],"speed":"fast",)"
       R"("stops":[{"minutes":5,"name":"a"},{"minutes":7,"name":"b"}]})"},
      {"null optional is absent", R"({"fallback":null})",
       R"({"distance":0,"fallback":null,"lane":null,"legs":[],"speed":"slow","stops":[]})"},
      {"null for a plain enum", R"({"speed":null})", "invalid type: null, expected a string", true},
      {"unknown name in a list", R"({"legs":["fast","warp"]})", "unknown variant `warp`, expected `slow` or `fast`",
       true},
      {"number for a name", R"({"lane":1})", "invalid type: integer `1`, expected a string", true},
      {"nested record without its required field", R"({"stops":[{"minutes":1}]})", "missing field `name`", true},
      {"nested record that is not an object", R"({"stops":[3]})", "invalid type: integer `3`, expected struct Stop",
       true},
      {"u32 out of range", R"({"stops":[{"name":"a","minutes":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32", true},
      {"count named as a machine word", R"({"distance":-2})", "invalid value: integer `-2`, expected usize", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const json arguments = json::parse(c.arguments);
    auto decoded = decode_arguments(trip(), &arguments);
    if (c.fails) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.expected);
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(encode_result(trip(), std::move(*decoded)).dump(), c.expected);
    }
  }
}

}  // namespace
}  // namespace brisel::mcp

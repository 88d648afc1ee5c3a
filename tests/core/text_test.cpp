// UTF-8 validation and its error text, White_Space, lower-casing and durations.
#include "core/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brisel {
namespace {

using namespace std::chrono_literals;

TEST(Utf8ErrorText, DescribesInvalidAndIncompleteSequences) {
  EXPECT_EQ(describe(Utf8Error{3, 2}), "invalid utf-8 sequence of 2 bytes from index 3");
  EXPECT_EQ(describe(Utf8Error{0, 1}), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(describe(Utf8Error{7, std::nullopt}), "incomplete utf-8 byte sequence from index 7");
}

TEST(RenderDuration, WholeFractionalAndSubSecond) {
  const struct {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {
      {30s, "30s"}, {1500ms, "1.5s"},   {500ms, "500ms"},
      {1s, "1s"},   {1001ms, "1.001s"}, {250us, "0.25ms"},
      {0ns, "0ms"}, {-5s, "0ms"},       {std::chrono::hours(1), "3600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_duration(c.duration), c.text);
}

}  // namespace

namespace text {
namespace {

TEST(ValidateUtf8, AcceptsWellFormedText) {
  for (std::string_view ok :
       {"", "plain ascii text that is longer than eight bytes", "caf\xC3\xA9", "\xE2\x82\xAC euro", "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEF\xBF\xBD"}) {
    EXPECT_EQ(validate_utf8(ok), std::nullopt) << ok;
  }
}

TEST(ValidateUtf8, ReportsFirstBadPositionAndMaximalSubpart) {
  const struct {
    std::string bytes;
    std::size_t index;
    std::optional<std::uint8_t> length;
  } cases[] = {
      {"\xE2\x82", 0, std::nullopt},  // truncated at the end
      {"ab\xE2\x82"
       "A",
       2, 2},                             // truncated before a new character
      {"\xF5", 0, 1},                     // never a lead byte
      {"\x80", 0, 1},                     // stray continuation
      {"\xC0\x80", 0, 1},                 // overlong
      {"\xC1\xBF", 0, 1},                 // overlong
      {"\xE0\x80\x80", 0, 1},             // overlong three-byte form
      {"\xED\xA0\x80", 0, 1},             // surrogate
      {"\xF0\x80\x80\x80", 0, 1},         // overlong four-byte form
      {"\xF4\x90\x80\x80", 0, 1},         // above U+10FFFF
      {"\xF0\x9F\x98", 0, std::nullopt},  // three of four at the end
      {"\xF0\x9F\x98"
       "A",
       0, 3},  // three of four, then a new character
      {"\xF0\x9F"
       "A",
       0, 2},
      {"\xC3", 0, std::nullopt},
      {"\xC3"
       "A",
       0, 1},
      {"0123456789abcdef\xFF", 16, 1},  // past the eight-byte fast path
      {"0123456789abcde\xC3\xA9\xFF", 17, 1},
      {"0123456789abcdefg\xE2", 17, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto error = validate_utf8(c.bytes);
    ASSERT_TRUE(error.has_value()) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(error->valid_up_to, c.index) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(error->error_len, c.length) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  42\r\n", "42"},
      {"\t\v\fx y\n", "x y"},
      {"", ""},
      {" \n ", ""},
      {"\xC2\xA0value\xE2\x80\x83", "value"},  // NO-BREAK SPACE, EM SPACE
      {"\xE3\x80\x80"
       "a\xC2\x85",
       "a"},  // IDEOGRAPHIC SPACE, NEL
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // ZERO WIDTH SPACE is not White_Space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Trim, IsBlank) {
  // The first byte settles most cases; the ends of the ASCII White_Space range and a first
  // byte that is not ASCII do not.
  const struct {
    std::string_view in;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\xC2\xA0\n", true},
      {"\t", true},
      {"\r", true},
      {"\x08", false},  // just below TAB
      {"\x0E", false},  // just above CR
      {" x ", false},
      {"0", false},
      {"\xC2\xA0", true},  // NO-BREAK SPACE alone
      {"\xC2\xA0x", false},
      {"\xE2\x80\x8B", false},   // ZERO WIDTH SPACE is not White_Space
      {"\xE3\x80\x80\r", true},  // IDEOGRAPHIC SPACE, then CR
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.in), c.blank) << ::testing::PrintToString(c.in);
}

TEST(ToLower, AsciiAndFullUnicodeMappings) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"ADDR Data 0x1F", "addr data 0x1f"},
      {"", ""},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},    // ΣΑ: root locale, no final-sigma context
      {"\xC4\xB0", "i\xCC\x87"},                   // İ lower-cases to two code points
      {"STRA\xE1\xBA\x9E"
       "E",
       "stra\xC3\x9F"
       "e"},  // capital sharp s
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(AsciiCase, LowersExactlyTheAsciiCapitals) {
  // Eight bytes at a time and the tail byte by byte must agree, so lengths straddle eight.
  const struct {
    std::string_view in;
    std::string_view out;
    bool ascii;
  } cases[] = {
      {"", "", true},
      {"@AZ[`az{", "@az[`az{", true},  // the neighbours of both letter ranges
      {"ADDR Data 0x1F", "addr data 0x1f", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", true},
      {"ABCDEFG\xC3\x89", "abcdefg\xC3\x89", false},  // É is left for full lower-casing
      {"\xC3\x89"
       "ABCDEFGHIJ",
       "\xC3\x89"
       "abcdefghij",
       false},
      {"\xFF\xC0\xDA\x80", "\xFF\xC0\xDA\x80", false},  // high bytes whose low seven bits are letters
  };
  for (const auto& c : cases) {
    std::string out(c.in.size(), '?');
    EXPECT_EQ(lower_ascii(c.in, out.data()), c.ascii) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(AsciiCase, EqualsIgnoringAsciiCase) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Address", "aDDRESS", true},
      {"", "", true},
      {"Addr", "Address", false},
      {"Addr ", "Addr", false},         // no trimming
      {"\xC3\x89", "\xC3\xA9", false},  // É and é differ outside ASCII
      {"@[", "`{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace text
}  // namespace brisel

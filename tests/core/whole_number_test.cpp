// The whole-number rule of both programs' options, as a table of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/whole_number.h"

namespace brisel {
namespace {

// Each row pairs an input text with what parse_whole_number must return for it, where nullopt
// marks a text that has to be refused. The parameterised fixture hands one row at a time to the
// single test body, which compares the two and prints the text on a mismatch. A new case therefore
// needs only another row.
struct NumberCase {
  std::string text;
  std::optional<std::uint64_t> value;
};

class WholeNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, AcceptsOnlyPlainDecimalThatFits) {
  EXPECT_EQ(parse_whole_number(GetParam().text), GetParam().value) << GetParam().text;
}

// The largest accepted value is 18446744073709551615, which is UINT64_MAX; one more must give
// nullopt, not wrap to 0. Leading zeros and a single plus are accepted, so "007" and "+7" both
// give 7, but even "-0" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeNumber,
    ::testing::Values(NumberCase{"0", 0}, NumberCase{"30", 30}, NumberCase{"+7", 7}, NumberCase{"007", 7},
                      NumberCase{"18446744073709551615", UINT64_MAX}, NumberCase{"+18446744073709551615", UINT64_MAX},
                      NumberCase{"18446744073709551616", std::nullopt},
                      NumberCase{"99999999999999999999999", std::nullopt}, NumberCase{"", std::nullopt},
                      NumberCase{"+", std::nullopt}, NumberCase{"++7", std::nullopt}, NumberCase{"+-7", std::nullopt},
                      NumberCase{"abc", std::nullopt}, NumberCase{"-1", std::nullopt}, NumberCase{"-0", std::nullopt},
                      NumberCase{"0x10", std::nullopt}, NumberCase{"1e3", std::nullopt}, NumberCase{" 5", std::nullopt},
                      NumberCase{"5 ", std::nullopt}, NumberCase{"1.5", std::nullopt},
                      NumberCase{"\xD9\xA5", std::nullopt}));  // a digit, but not an ASCII one

}  // namespace
}  // namespace brisel

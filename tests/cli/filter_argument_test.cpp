// The --filter rule as a table of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/argument_rules.h"

namespace brisel::cli {
namespace {

struct FilterCase {
  std::string value;
  std::optional<std::string> column;
  std::string text;
};

class FilterArgument : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterArgument, SplitsAtTheFirstEqualsSign) {
  const auto& c = GetParam();
  const auto filter = parse_filter_argument(c.value);
  EXPECT_EQ(filter.column, c.column);
  EXPECT_EQ(filter.contains, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterArgument,
                         ::testing::Values(FilterCase{"Address=1F", "Address", "1F"},
                                           FilterCase{" Data =x", "Data", "x"},       // the column is trimmed
                                           FilterCase{"Data= x ", "Data", " x "},     // the text is not
                                           FilterCase{"=x", std::nullopt, "=x"},      // nothing before "=": whole value
                                           FilterCase{"  =x", std::nullopt, "  =x"},  // only white space before "="
                                           FilterCase{"a b", std::nullopt, "a b"},    // no "=" at all
                                           FilterCase{"Data=", "Data", ""},           // an empty text is kept
                                           FilterCase{"a=b=c", "a", "b=c"},           // only the first "=" splits
                                           FilterCase{"", std::nullopt, ""},
                                           FilterCase{"\u00a0Name\u3000=v", "Name", "v"},  // Unicode white space
                                           FilterCase{"Ünit=µs", "Ünit", "µs"}));

}  // namespace
}  // namespace brisel::cli

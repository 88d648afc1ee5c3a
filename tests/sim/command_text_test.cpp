// Splitting commands into header and parameters.
#include <gtest/gtest.h>

#include "sim/command_text.h"

namespace brisel::sim {
namespace {

struct Case {
  const char* text;
  const char* header;
  std::vector<std::pair<std::string, bool>> params;
};

TEST(CommandTextTest, SplitsHeaderAndParameters) {
  const Case cases[] = {
      {"*IDN?", "*IDN?", {}},
      {"  *stb?  \n", "*STB?", {}},
      {"*FILE:LOAD \"C:/a b/c,d é.json\"", "*FILE:LOAD", {{"C:/a b/c,d é.json", true}}},
      {"*FILE:LOAD \"\"", "*FILE:LOAD", {{"", true}}},
      {"*PX:REPORT:SAVE \"/t/x.csv\" -SAVERANGE 1 2 0 11",
       "*PX:REPORT:SAVE",
       {{"/t/x.csv", true}, {"-SAVERANGE", false}, {"1", false}, {"2", false}, {"0", false}, {"11", false}}},
      {"*FILE:CLOSE\t-ALL", "*FILE:CLOSE", {{"-ALL", false}}},
      {"*X \"a\\b\"", "*X", {{"a\\b", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_command(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->header, c.header);
    ASSERT_EQ(parsed->params.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(parsed->params[i].text, c.params[i].first);
      EXPECT_EQ(parsed->params[i].quoted, c.params[i].second);
    }
  }
}

TEST(CommandTextTest, RefusesMalformedText) {
  for (const char* text : {"", "   ", "*FILE:LOAD \"unterminated", "*FILE:LOAD \"a\"b", "*X a\"b", "\"*IDN?\""}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_command(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), Status::InputCommandFormatError);
  }
}

}  // namespace
}  // namespace brisel::sim

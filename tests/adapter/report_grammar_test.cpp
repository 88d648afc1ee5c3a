// The export-file grammar as a table of texts and the tables they give.
#include <gtest/gtest.h>

#include "core/report.h"

namespace brisel {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A data line that cannot be read adds to unreadable and leaves no row behind, so in each case
// rows and unreadable together account for the non-blank lines after the header.
struct GrammarCase {
  const char* name;
  std::string text;
  std::vector<std::string> headers;
  Rows rows;
  std::uint64_t unreadable;
};

class ReportGrammar : public ::testing::TestWithParam<GrammarCase> {};

// The three parts are compared with EXPECT rather than ASSERT, so one wrong part does not hide a
// difference in the others.
TEST_P(ReportGrammar, ParsesAsWritten) {
  const GrammarCase& c = GetParam();
  const ReportTable table = parse_report(c.text);
  EXPECT_EQ(table.headers, c.headers);
  EXPECT_EQ(table.rows, c.rows);
  EXPECT_EQ(table.unreadable_rows, c.unreadable);
}

// A data line has to begin with =" at its first character, and a cell ends only where its quote is
// followed by a comma and the next =", or at the end of the line. So ="say "hi" now",="b" gives
// say "hi" now and b. Header cells are split at every comma and trimmed, while data cells keep
// their spaces. The number of cells in a row is not held against the number of headers.
const GrammarCase GRAMMAR_CASES[] = {
    {"Empty", "", {}, {}, 0},
    {"OnlyBlankLines", "\n  \r\n\t\n", {}, {}, 0},
    {"HeaderTrimmedAndTrailingCommaDropped", "Timestamp, Type ,RW,\n", {"Timestamp", "Type", "RW"}, {}, 0},
    {"OnlyOneTrailingEmptyHeaderDropped", "A,,B,,\n", {"A", "", "B", ""}, {}, 0},
    {"QuotesMeanNothingInHeader", "\"A,B\"\n", {"\"A", "B\""}, {}, 0},
    {"BlankLinesBeforeHeaderSkipped", "\n \nA,B\n", {"A", "B"}, {}, 0},
    {"CellsKeptAsWritten", "A,B,C\n=\" x \",=\"y\",=\"\"\n", {"A", "B", "C"}, {{" x ", "y", ""}}, 0},
    {"QuoteInsideValue", "A\n=\"say \"hi\" now\",=\"b\"\n", {"A"}, {{"say \"hi\" now", "b"}}, 0},
    {"UnclosedLastCell", "A\n=\"a\",=\"rest, of \"line\n", {"A"}, {{"a", "rest, of \"line"}}, 0},
    {"TrailingCommaAccepted", "A\n=\"a\",=\"b\",\n", {"A"}, {{"a", "b"}}, 0},
    {"EqualsQuoteAloneIsOneEmptyCell", "A\n=\"\n", {"A"}, {{""}}, 0},
    {"OneCharacterLineUnreadable", "A\nx\n=\"a\"\n", {"A"}, {{"a"}}, 1},
    {"PlainCsvUnreadable", "A,B\na,b\n", {"A", "B"}, {}, 1},
    {"SingleCharacterAfterLastCommaUnreadable", "A\n=\"a\",x\n", {"A"}, {}, 1},
    {"SpaceBeforeCellUnreadable", "A\n =\"a\"\n", {"A"}, {}, 1},
    {"BlankDataLinesNotCounted", "A\n   \n\n=\"a\"\n\t\n", {"A"}, {{"a"}}, 0},
    {"CrLfLikeLf", "A,B\r\n=\"1\",=\"2\"\r\n=\"3\",=\"4\"\r\n", {"A", "B"}, {{"1", "2"}, {"3", "4"}}, 0},
    {"LastLineWithoutFeed", "A\n=\"1\"\n=\"2\"", {"A"}, {{"1"}, {"2"}}, 0},
    {"ByteOrderMarkKeptInFirstHeader", "\xEF\xBB\xBFTime,Data\n", {"\xEF\xBB\xBFTime", "Data"}, {}, 0},
    {"RowsMayBeShortOrLong", "A,B\n=\"1\"\n=\"1\",=\"2\",=\"3\"\n", {"A", "B"}, {{"1"}, {"1", "2", "3"}}, 0},
    {"UnicodeSpaceLineIsBlank", "A\n\xE3\x80\x80\n=\"a\"\n", {"A"}, {{"a"}}, 0},
};

// The case name becomes part of the test name, so it must be unique in the table and use only
// ASCII letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ReportGrammar, ::testing::ValuesIn(GRAMMAR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Long lines: every cell length up to past 64 bytes, so that closing quotes, quotes inside
// values and the comma after them fall on each side of every 64-byte block of the line.
TEST(ReportGrammar, LongLinesSplitAtEveryQuoteAsShortOnesDo) {
  for (std::size_t lead = 0; lead < 70; ++lead) {
    std::vector<std::string> cells{std::string(lead, 'x')};
    for (std::size_t length = 0; length < 70; length += 7) {
      std::string value(length, 'v');
      if (length > 2) value[length / 2] = '"';  // a quote followed by a letter stays in the value
      cells.push_back(value);
    }
    std::string line;
    for (const auto& cell : cells) line += (line.empty() ? "=\"" : ",=\"") + cell + "\"";
    const ReportTable table = parse_report("H\n" + line + "\n" + line + ",\n");
    EXPECT_EQ(table.rows, Rows({cells, cells})) << line;
    EXPECT_EQ(table.unreadable_rows, 0u);
  }
}

// This compares two parses with each other and not with fixed values. The x line makes sure the
// count of unreadable lines is also unaffected by the line ending.
TEST(ReportGrammar, CrLfAndLfGiveTheSameTable) {
  const ReportTable lf = parse_report("T,D\n=\"1\",=\"a\"\nx\n=\"2\",=\"b\"\n");
  const ReportTable crlf = parse_report("T,D\r\n=\"1\",=\"a\"\r\nx\r\n=\"2\",=\"b\"\r\n");
  EXPECT_EQ(lf.headers, crlf.headers);
  EXPECT_EQ(lf.rows, crlf.rows);
  EXPECT_EQ(lf.unreadable_rows, crlf.unreadable_rows);
}

// The match is on the start of the header: TimeStamp(ns) at index 1 wins over timestamp2 at index
// 2, and Stamp alone does not count. Index 0 is a real answer, distinct from nullopt.
TEST(TimestampColumn, FirstHeaderStartingWithTimestampInAnyCase) {
  EXPECT_EQ(timestamp_column({"Index", "TimeStamp(ns)", "timestamp2"}), 1u);
  EXPECT_EQ(timestamp_column({"Time", "Stamp"}), std::nullopt);
  EXPECT_EQ(timestamp_column({}), std::nullopt);
  EXPECT_EQ(timestamp_column({"TIMESTAMP"}), 0u);
}

TEST(MarkerRow, BlankTimestampCellOnlyWhenTheRowReachesIt) {
  const auto column = timestamp_column({"Index", "TimeStamp(ns)"});
  EXPECT_TRUE(is_marker_row({"** Capture Stopped", ""}, column));
  EXPECT_TRUE(is_marker_row({"** Capture Stopped", "  \t"}, column));
  EXPECT_FALSE(is_marker_row({"1", "100"}, column));
  EXPECT_FALSE(is_marker_row({"** Capture Stopped"}, column));  // too short to reach the column
  EXPECT_FALSE(is_marker_row({"x", ""}, std::nullopt));         // no timestamp column, no markers
}

// Each row is checked as views and again as owned strings, so both forms must agree.
TEST(MarkerRow, ViewsOfARowFollowTheSameRule) {
  const auto column = timestamp_column({"Index", "TimeStamp(ns)"});
  const struct {
    std::vector<std::string_view> row;
    bool marker;
  } cases[] = {
      {{"** Capture Stopped", ""}, true},    {{"** Capture Stopped", "\xC2\xA0"}, true},  // NO-BREAK SPACE is blank
      {{"** Capture Stopped", " 1"}, false}, {{"1", "100"}, false},
      {{"** Capture Stopped"}, false},
  };
  // The failure text uses row.front(), so every row added here needs at least one cell.
  for (const auto& c : cases) {
    EXPECT_EQ(is_marker_row(c.row, column), c.marker) << c.row.front();
    EXPECT_EQ(is_marker_row(std::vector<std::string>(c.row.begin(), c.row.end()), column), c.marker);
  }
}

}  // namespace
}  // namespace brisel

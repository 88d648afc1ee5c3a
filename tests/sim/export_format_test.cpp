// Export files as the application writes them, read back with the core's own grammar.
#include <gtest/gtest.h>

#include "core/report.h"
#include "sim/export_format.h"

namespace brisel::sim {
namespace {

Report sample_report() {
  Report r;
  r.headers = {"Timestamp(ps)", "Protocol", "Data", "Description"};
  r.rows = {
      {"46250000", "I2C", "48 65", "Data \"Hello\" (page 1, \"x\")"},
      {"", "** Capture Stopped", "", ""},
      {"1000000000000", "I2C", "C3 9F", "Maß, °C, «x»"},
  };
  return r;
}

TEST(ExportFormatTest, DefaultLayoutRoundTripsThroughTheCoreGrammar) {
  const Report r = sample_report();
  const std::string text = render_export(r, {}, ExportFormat::Csv);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Timestamp(ps),Protocol,Data,Description,\r\n");
  const ReportTable table = parse_report(text);
  EXPECT_EQ(table.headers, r.headers);
  EXPECT_EQ(table.rows, r.rows);
  EXPECT_EQ(table.unreadable_rows, 0u);
  EXPECT_TRUE(is_marker_row(table.rows[1], timestamp_column(table.headers)));
}

TEST(ExportFormatTest, LayoutFlagsShapeTheDecodeReport) {
  const Report r = sample_report();
  struct Case {
    const char* name;
    ExportLayout layout;
    std::vector<std::string> headers;
    std::vector<std::string> first_row;
  };
  ExportLayout no_ts;
  no_ts.include_timestamp = false;
  ExportLayout seconds;
  seconds.timestamp_in_seconds = true;
  ExportLayout both = no_ts;
  both.timestamp_in_seconds = true;
  const Case cases[] = {
      {"-NOTS", no_ts, {"Protocol", "Data", "Description"}, {"I2C", "48 65", "Data \"Hello\" (page 1, \"x\")"}},
      {"-USESEC",
       seconds,
       {"Timestamp(s)", "Protocol", "Data", "Description"},
       {"0.000046250000", "I2C", "48 65", "Data \"Hello\" (page 1, \"x\")"}},
      {"-NOTS -USESEC", both, {"Protocol", "Data", "Description"}, {"I2C", "48 65", "Data \"Hello\" (page 1, \"x\")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportTable t = parse_report(render_export(r, c.layout, ExportFormat::Csv));
    EXPECT_EQ(t.headers, c.headers);
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0], c.first_row);
  }
}

TEST(ExportFormatTest, ValuesAreWrittenAsTheyStandEvenWhenTheGrammarCannotHoldThem) {
  // The format has no escapes: a double quote followed by a comma ends a cell early. The
  // application writes such a value anyway, and a reader counts the line as unreadable.
  Report r;
  r.headers = {"Timestamp(ps)", "Text"};
  r.rows = {{"1", "say \"hi\", then"}, {"2", "fine"}};
  const std::string text = render_export(r, {}, ExportFormat::Csv);
  EXPECT_NE(text.find("=\"1\",=\"say \"hi\", then\"\r\n"), std::string::npos) << text;
  const ReportTable t = parse_report(text);
  EXPECT_EQ(t.rows.size() + t.unreadable_rows, 2u);
}

TEST(ExportFormatTest, NoHeaderLeavesOnlyRows) {
  ExportLayout layout;
  layout.include_header = false;
  const std::string text = render_export(sample_report(), layout, ExportFormat::Csv);
  EXPECT_EQ(text.rfind("=\"46250000\",=\"I2C\"", 0), 0u) << text;
}

TEST(ExportFormatTest, RangesCutRowsAndColumnsAndClampAtTheEnd) {
  ExportLayout layout;
  layout.first_row = 1;
  layout.last_row = 99;
  layout.first_column = 1;
  layout.last_column = 2;
  const ReportTable t = parse_report(render_export(sample_report(), layout, ExportFormat::Csv));
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Protocol", "Data"}));
  EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"** Capture Stopped", ""}, {"I2C", "C3 9F"}}));
}

TEST(ExportFormatTest, TextFormatIsTabSeparated) {
  const std::string text = render_export(sample_report(), {}, ExportFormat::Text);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Timestamp(ps)\tProtocol\tData\tDescription\r\n");
  EXPECT_NE(text.find("46250000\tI2C\t48 65\tData \"Hello\" (page 1, \"x\")\r\n"), std::string::npos);
}

TEST(ExportFormatTest, FormatFollowsTheExtension) {
  EXPECT_EQ(export_format_for("/t/a.csv"), ExportFormat::Csv);
  EXPECT_EQ(export_format_for("/t/a.CSV"), ExportFormat::Csv);
  EXPECT_EQ(export_format_for("/t/a.txt"), ExportFormat::Text);
  EXPECT_EQ(export_format_for("/t.csv/a"), ExportFormat::Text);
}

TEST(ExportFormatTest, PicosecondsAsSeconds) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0.000000000000"},
      {"1", "0.000000000001"},
      {"1000000000000", "1.000000000000"},
      {"-5", "-0.000000000005"},
      {"2026-03-02 14:05:11", "2026-03-02 14:05:11"},
      {"", ""},
      {"12a", "12a"},
      {"-", "-"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(picoseconds_as_seconds(in), out) << in;
}

}  // namespace
}  // namespace brisel::sim

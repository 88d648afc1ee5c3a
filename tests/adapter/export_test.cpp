// Exporting the whole report to the user's file: commands, layout flags and check order.
#include "adapter_fixture.h"

namespace brisel::testing {
namespace {

using Strings = std::vector<std::string>;
using ExportTest = ScriptedAdapterTest;
// Checks how a report is exported to a user's file by comparing the complete list of commands the
// scripted application received. Row count replies are scripted first, because export_report asks
// for the count before it saves; a list that holds only the count therefore shows that nothing was
// saved. Tests that pass 4 to make_scripted_adapter see the Exerciser report asked first, the
// others the decode report.
constexpr const char* LA_ROWS = "*LA:DECODEREPORT:ROWCOUNT?";
constexpr const char* PX_ROWS = "*PX:REPORT:ROWCOUNT?";

// With the other options at their defaults the save command carries the quoted path and no flag.
// The rows in the outcome are the number read before the save, not a count of what was written.
TEST_F(ExportTest, DecodeReportDefaultLayoutSendsThePathAlone) {
  app.on(LA_ROWS, reply("120"));
  auto a = make_scripted_adapter();
  const auto outcome = a.adapter->export_report({.path = "D:/logs/run1.csv"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->path, "D:/logs/run1.csv");
  EXPECT_EQ(outcome->source, ReportSource::La);
  EXPECT_EQ(outcome->rows, 120u);
  EXPECT_EQ(app.commands(), (Strings{LA_ROWS, "*LA:DECODEREPORT:SAVE \"D:/logs/run1.csv\""}));
}

// Builds the command text directly, with no application. The flags keep one fixed order, and they
// are independent: -USESEC is still sent when -NOTS has removed the timestamps.
TEST_F(ExportTest, DecodeReportLayoutFlagsInOrder) {
  const std::pair<ExportRequest, const char*> cases[] = {
      {{.path = "a.txt", .include_timestamp = false}, "\"a.txt\" -NOTS"},
      {{.path = "a.txt", .timestamp_in_seconds = true}, "\"a.txt\" -USESEC"},
      {{.path = "a.txt", .include_header = false}, "\"a.txt\" -NOHEADER"},
      {{.path = "a.txt", .include_timestamp = false, .timestamp_in_seconds = true, .include_header = false},
       "\"a.txt\" -NOTS -USESEC -NOHEADER"},
  };
  for (const auto& [request, tail] : cases) {
    EXPECT_EQ(report_export_command(ReportSource::La, request).value(), std::string("*LA:DECODEREPORT:SAVE ") + tail);
  }
}

TEST_F(ExportTest, ExerciserSavesAllAndRefusesLayoutOptions) {
  // The decode report would refuse a count, but the command list below shows that it is not even
  // asked.
  app.on(LA_ROWS, fail(StatusKind::LaSubWndInvalid));
  app.on(PX_ROWS, reply("7"));
  auto a = make_scripted_adapter(4);
  const auto outcome = a.adapter->export_report({.path = "C:\\out\\r.txt"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->source, ReportSource::Exerciser);
  EXPECT_EQ(app.commands(), (Strings{PX_ROWS, "*PX:REPORT:SAVE \"C:\\out\\r.txt\" -SAVEALL"}));

  for (const ExportRequest& request : {ExportRequest{.path = "r.csv", .include_timestamp = false},
                                       ExportRequest{.path = "r.csv", .timestamp_in_seconds = true},
                                       ExportRequest{.path = "r.csv", .include_header = false}}) {
    const auto refused = a.adapter->export_report(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "report export with these options is not available over Brisel: the Exerciser report has no layout "
              "flags; *PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, -SAVERANGE, -ADVRPT and -SPLITDUR");
  }
  // One count for the export that succeeded and one for each of the three refusals; the single
  // save makes five commands in all.
  EXPECT_EQ(app.count(PX_ROWS), 4u);
  EXPECT_EQ(app.commands().size(), 5u);  // no save after a refusal
}

// A request that may break several rules at once, with the message of the one rule that must be
// reported.
struct CheckOrderCase {
  const char* name;
  std::string rows;  // the reply to the row count
  ExportRequest request;
  std::string message;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ExportCheckOrder : public ScriptedAdapterTest, public ::testing::WithParamInterface<CheckOrderCase> {};

// The cases pin this order: the count must be readable, then above zero, then the layout must be
// supported, then the path needs an extension, and last it must hold no double quote. The count is
// the only command sent, whichever check fails.
TEST_P(ExportCheckOrder, FirstFailingCheckWinsAndNothingIsSaved) {
  app.on(PX_ROWS, reply(GetParam().rows));
  auto a = make_scripted_adapter(4);
  const auto outcome = a.adapter->export_report(GetParam().request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), GetParam().message);
  EXPECT_EQ(app.commands(), Strings{PX_ROWS});
}

const std::string NO_EXTENSION = "the report path must name a file with an extension, such as .csv";
// Paths such as a"b break two rules, and the expected message shows which check runs first. The
// later cases fix what an extension is: a dot inside the last path component with text on both
// sides, so C:/out.d/report, .csv and report. are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportCheckOrder,
    ::testing::Values(
        CheckOrderCase{"CountUnreadable", "lots", {.path = "a\".csv"}, "could not make sense of a row or column count"},
        CheckOrderCase{"NoRowsBeforeAnything",
                       "0",
                       {.path = "", .include_header = false},
                       "the Exerciser report has no rows, so there is nothing to export"},
        CheckOrderCase{"LayoutBeforeExtension",
                       "3",
                       {.path = "noext", .include_header = false},
                       "report export with these options is not available over Brisel: the Exerciser report has no "
                       "layout flags; "
                       "*PX:REPORT:SAVE accepts only -SAVEALL, -SAVESPLIT, -SAVERANGE, -ADVRPT and -SPLITDUR"},
        CheckOrderCase{"ExtensionBeforeQuote", "3", {.path = "a\"b"}, NO_EXTENSION},
        CheckOrderCase{"Quote",
                       "3",
                       {.path = "a\"b.csv"},
                       "parameter cannot be expressed in a command: parameter contains a double quote, which the "
                       "command parser cannot escape"},
        CheckOrderCase{"EmptyPath", "3", {.path = ""}, NO_EXTENSION},
        CheckOrderCase{"TrailingSlash", "3", {.path = "C:/out/"}, NO_EXTENSION},
        CheckOrderCase{"DotOnlyInDirectory", "3", {.path = "C:/out.d/report"}, NO_EXTENSION},
        CheckOrderCase{"LeadingDot", "3", {.path = ".csv"}, NO_EXTENSION},
        CheckOrderCase{"TrailingDot", "3", {.path = "report."}, NO_EXTENSION}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, EmptyDecodeReportNamesIt) {
  app.on(LA_ROWS, reply("0"));
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->export_report({.path = "x.csv"}).error().message(),
            "the Logic Analyzer decode report has no rows, so there is nothing to export");
}

// The count succeeds, so the error can come only from the save. The prefix stops before the path,
// so the script matches whatever file name follows.
TEST_F(ExportTest, SaveFailureIsTheSessionsError) {
  app.on(LA_ROWS, reply("5"));
  app.on_prefix("*LA:DECODEREPORT:SAVE ", fail(StatusKind::InputFileDirInvalid));
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->export_report({.path = "x.csv"}).error().message(), "command failed: InputFileDirInvalid");
}

}  // namespace
}  // namespace brisel::testing

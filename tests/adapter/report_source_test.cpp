// Counting rows and columns, and which report answers.
#include "adapter_fixture.h"

namespace brisel::testing {
namespace {

using Strings = std::vector<std::string>;
using ReportSourceTest = ScriptedAdapterTest;
// These texts serve both as keys of the scripted answers and as the expected commands, so they
// must match what the adapter sends character for character.
constexpr const char* LA_ROWS = "*LA:DECODEREPORT:ROWCOUNT?";
constexpr const char* PX_ROWS = "*PX:REPORT:ROWCOUNT?";

// One leading plus, leading zeros and Unicode spaces such as the EM SPACE after 007 are accepted,
// up to the largest 64-bit value.
TEST(ParseCount, AcceptsUnsignedDecimalAfterTrimming) {
  const std::pair<const char*, std::uint64_t> good[] = {
      {" \r\n42 \r\n", 42}, {"+7", 7}, {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"\t007\xE2\x80\x83", 7},
  };
  for (const auto& [text, value] : good) EXPECT_EQ(parse_count(std::string(text)).value(), value) << text;
}

// 18446744073709551616 is one more than UINT64_MAX and must be refused, not wrapped round to 0.
// Digits outside ASCII are refused too.
TEST(ParseCount, RefusesAnythingElse) {
  for (const char* text : {"", "   ", "+", "-3", "4 2", "12a", "1.0", "18446744073709551616", "++1", "0x10", "١٢"}) {
    const auto count = parse_count(std::string(text));
    ASSERT_FALSE(count) << text;
    EXPECT_EQ(count.error().message(), "could not make sense of a row or column count") << text;
  }
  // A missing reply is a different error from an empty one, which is refused above as an
  // unreadable count.
  EXPECT_EQ(parse_count(std::nullopt).error().message(), "command failed: NoReturnData");
}

TEST_F(ReportSourceTest, QvAsksTheExerciserFirst) {
  app.on(PX_ROWS, reply("12"));
  auto a = make_scripted_adapter(4);
  const auto found = a.adapter->detect_report(std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::pair(ReportSource::Exerciser, std::uint64_t{12}));
  EXPECT_EQ(app.commands(), Strings{PX_ROWS});
}

// The exerciser has 5 rows ready, so a search that took zero rows for a missing report would
// return 5 and send a second command.
TEST_F(ReportSourceTest, OthersAskTheDecodeReportFirstAndZeroIsAnAnswer) {
  app.on(LA_ROWS, reply("0"));
  app.on(PX_ROWS, reply("5"));
  auto a = make_scripted_adapter(101);
  EXPECT_EQ(a.adapter->detect_report(std::nullopt).value(), std::pair(ReportSource::La, std::uint64_t{0}));
  EXPECT_EQ(app.commands(), Strings{LA_ROWS});
}

// Both sources fail here, with different errors, so the message shows that the error of the second
// one is returned.
TEST_F(ReportSourceTest, ReportAbsentErrorsMoveOnAndTheLastOneIsReturned) {
  const StatusKind absent[] = {StatusKind::LaSubWndInvalid, StatusKind::SubWndInvalid, StatusKind::NotSupported,
                               StatusKind::DecodeReportInvalid, StatusKind::UnknownError};
  for (const StatusKind first : absent) {
    // Scripts and recorded commands outlive an adapter, so each turn clears them or the command
    // list below would include earlier turns.
    app.reset();
    app.on(LA_ROWS, fail(first));
    app.on(PX_ROWS, fail(StatusKind::PxSubWndInvalid));
    auto a = make_scripted_adapter();
    const auto found = a.adapter->detect_report(std::nullopt);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "command needs the PX page to be open first");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(app.commands(), (Strings{LA_ROWS, PX_ROWS}));
  }
}

TEST_F(ReportSourceTest, SecondSourceAnswersAfterTheFirstIsAbsent) {
  app.on(LA_ROWS, fail(StatusKind::DecodeReportInvalid));
  app.on(PX_ROWS, reply("3"));
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->detect_report(std::nullopt).value(), std::pair(ReportSource::Exerciser, std::uint64_t{3}));
}

// The exerciser would answer 3, so going on after any of these errors would turn the expected
// failure into a success.
TEST_F(ReportSourceTest, OtherErrorsStopTheSearch) {
  const std::vector<Answer> stoppers = {fail(StatusKind::SwBusy), no_reply(), reply("many"),
                                        fail(StatusKind::ConnectionLost)};
  for (const Answer& answer : stoppers) {
    app.reset();
    app.on(LA_ROWS, answer);
    app.on(PX_ROWS, reply("3"));
    auto a = make_scripted_adapter();
    EXPECT_FALSE(a.adapter->detect_report(std::nullopt));
    EXPECT_EQ(app.commands(), Strings{LA_ROWS});
  }
}

// Naming a source turns off the fallback: the exerciser's failure is returned although the logic
// analyzer has 10 rows ready. The two commands come from the two calls, one each.
TEST_F(ReportSourceTest, ARequestedSourceIsAskedAlone) {
  app.on(PX_ROWS, fail(StatusKind::PxSubWndInvalid));
  app.on(LA_ROWS, reply("10"));
  auto a = make_scripted_adapter(4);
  EXPECT_TRUE(a.adapter->detect_report(ReportSource::Exerciser).error().is<err::PreconditionFailed>());
  EXPECT_EQ(a.adapter->detect_report(ReportSource::La).value().second, 10u);
  EXPECT_EQ(app.commands(), (Strings{PX_ROWS, LA_ROWS}));
}

// DecodeReportInvalid, which makes detect_report move on to the other source, comes back here as a
// plain command failure. The reply is trimmed as row counts are.
TEST_F(ReportSourceTest, ColumnCountAskedOnceAndErrorsUnchanged) {
  app.on("*PX:REPORT:COLUMNCOUNT?", reply(" 12\r\n"));
  app.on("*LA:DECODEREPORT:COLUMNCOUNT?", fail(StatusKind::DecodeReportInvalid));
  auto a = make_scripted_adapter();
  EXPECT_EQ(a.adapter->count_columns(ReportSource::Exerciser).value(), 12u);
  EXPECT_EQ(a.adapter->count_columns(ReportSource::La).error().message(), "command failed: DecodeReportInvalid");
  EXPECT_EQ(app.commands(), (Strings{"*PX:REPORT:COLUMNCOUNT?", "*LA:DECODEREPORT:COLUMNCOUNT?"}));
}

// Parsing is case-sensitive, so LA is not a source name although la is.
TEST(ReportSourceNames, BothWays) {
  EXPECT_EQ(report_source_name(ReportSource::La), "la");
  EXPECT_EQ(report_source_name(ReportSource::Exerciser), "exerciser");
  EXPECT_EQ(parse_report_source("la"), ReportSource::La);
  EXPECT_EQ(parse_report_source("exerciser"), ReportSource::Exerciser);
  EXPECT_EQ(parse_report_source("LA"), std::nullopt);
  EXPECT_EQ(report_display_name(ReportSource::La), "Logic Analyzer decode");
  EXPECT_EQ(report_display_name(ReportSource::Exerciser), "Exerciser");
}

}  // namespace
}  // namespace brisel::testing

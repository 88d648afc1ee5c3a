// The printed forms of results: page summaries, numbers and the error report.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "cli/error_report.h"
#include "cli/output.h"
#include "support/test_support.h"

namespace brisel::cli {
namespace {

TransactionPage page_of(std::size_t rows, std::uint64_t offset, std::uint64_t total, bool filtered,
                        std::uint64_t matched = 0, std::uint64_t markers = 0,
                        ReportSource source = ReportSource::Exerciser) {
  TransactionPage page;
  page.headers = {"Time", "Data"};
  for (std::size_t i = 0; i < rows; ++i) page.rows.push_back({std::to_string(i), "d"});
  page.offset = offset;
  page.total_rows = total;
  page.filtered = filtered;
  page.total_matched = matched;
  page.marker_rows = markers;
  page.source = source;
  return page;
}

TransactionPage with_unreadable(TransactionPage page, std::uint64_t lines) {
  page.unreadable_rows = lines;
  return page;
}

struct SummaryCase {
  const char* name;
  TransactionPage page;
  std::string remark;
};

TEST(TransactionsOutput, SummaryRemarkInItsFourFormsAndUnreadableLines) {
  const SummaryCase cases[] = {
      {"page", page_of(50, 0, 200, false, 0, 3), "# rows 0-49 of 200 from the exerciser report, 3 annotation rows\n"},
      {"one row", page_of(1, 4, 5, false, 0, 0, ReportSource::La), "# rows 4-4 of 5 from the logic analyzer report\n"},
      {"past the end", page_of(0, 10, 5, false), "# no rows at offset 10 of 5 from the exerciser report\n"},
      {"empty report", page_of(0, 0, 0, false, 0, 0, ReportSource::La),
       "# no rows at offset 0 of 0 from the logic analyzer report\n"},
      {"filtered", page_of(2, 3, 1200, true, 40),
       "# rows 3-4 of 40 matched (1200 scanned) from the exerciser report\n"},
      {"no match", page_of(0, 0, 1200, true, 0), "# no rows matched of 1200 scanned from the exerciser report\n"},
      {"unreadable lines", with_unreadable(page_of(0, 0, 10, false), 10),
       "# no rows at offset 0 of 10 from the exerciser report\n"
       "# 10 lines of the export could not be read and are left out\n"},
      {"one unreadable line", with_unreadable(page_of(2, 0, 3, false), 1),
       "# rows 0-1 of 3 from the exerciser report\n"
       "# 1 line of the export could not be read and is left out\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transactions_output(c.page).err, c.remark) << c.name;
  }
}

TEST(TransactionsOutput, HeaderLineAlwaysAndCellsAsTheyAre) {
  auto page = page_of(0, 0, 0, false);
  EXPECT_EQ(transactions_output(page).out, "Time\tData\n");
  page.rows = {{"1", "a\tb"}, {"2", "line\nbreak"}, {"", ""}};
  EXPECT_EQ(transactions_output(page).out, "Time\tData\n1\ta\tb\n2\tline\nbreak\n\t\n");
}

TEST(NumberForms, ShortestRoundTripAndOneDecimal) {
  EXPECT_EQ(shortest_decimal(37.0), "37");
  EXPECT_EQ(shortest_decimal(37.5), "37.5");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(100.0), "100");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(seconds_one_decimal(std::chrono::milliseconds(3140)), "3.1");
  EXPECT_EQ(seconds_one_decimal(std::chrono::milliseconds(0)), "0.0");
  EXPECT_EQ(seconds_one_decimal(std::chrono::milliseconds(2960)), "3.0");
}

// printf would follow the process's C locale and write a comma here; brisel's output never does.
TEST(NumberForms, PointWhateverTheProcessLocale) {
  std::string why_not;
  const auto dir = brisel::testing::comma_locale_dir(why_not);
  if (!dir) GTEST_SKIP() << "no test locale: " << why_not;
  ::setenv("LOCPATH", dir->c_str(), 1);
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, brisel::testing::COMMA_LOCALE), nullptr);
  const std::string seconds = seconds_one_decimal(std::chrono::milliseconds(3140));
  const std::string percent = shortest_decimal(37.5);
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(seconds, "3.1");
  EXPECT_EQ(percent, "37.5");
}

TEST(StatusOutput, ProgressPresentOrDash) {
  CaptureStatus status{"Capturing\n", true, false, 37.5};
  EXPECT_EQ(capture_status_output(status).out, "state\tCapturing\n\nready\ttrue\ntriggered\tfalse\nprogress\t37.5%\n");
  status.progress_percent.reset();
  EXPECT_EQ(capture_status_output(status).out, "state\tCapturing\n\nready\ttrue\ntriggered\tfalse\nprogress\t-\n");
}

TEST(WaitOutput, StillBusyRemarkOnlyWhenNotSettled) {
  WaitOutcome outcome{false, CaptureStatus{"Run", false, true, 5.0}, std::chrono::milliseconds(1250), 4};
  const auto busy = wait_output(outcome, 0);
  EXPECT_EQ(busy.out, "settled\tfalse\nstate\tRun\ntriggered\ttrue\nwaited\t1.2s\npolls\t4\n");
  EXPECT_EQ(busy.err, "# still busy after 0s\n");
  outcome.settled = true;
  EXPECT_EQ(wait_output(outcome, 30).err, "");
}

TEST(ErrorReport, ContextCausesAndNumbering) {
  EXPECT_EQ(error_report(std::nullopt, err::Command{StatusCode::named(StatusKind::NoReturnData)}),
            "Error: command failed: NoReturnData\n");
  EXPECT_EQ(error_report(CONNECT_CONTEXT, err::ApplicationNotStarted{"Corva_KR40"}),
            "Error: could not connect to the application\n\nCaused by:\n"
            "    the application is not running (no Corva_KR40 server)\n");
  EXPECT_EQ(error_report(LOAD_CONTEXT, err::LibraryLoad{"/x.so", "no such file"}),
            "Error: could not load the Brisel client library\n\nCaused by:\n"
            "    0: could not load the Brisel client library from /x.so: no such file\n"
            "    1: no such file\n");
  EXPECT_EQ(error_report(std::nullopt, err::NotUtf8{"a\xff", Utf8Error{1, 1}}),
            "Error: the response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1\n\n"
            "Caused by:\n    invalid utf-8 sequence of 1 bytes from index 1\n");
}

// A remark follows only an export file that ran out of brisel's own time; the limit is named
// as the message of a command timeout names it.
TEST(ErrorReport, RemarkNamesTheTimeLimitThatRanOut) {
  using std::chrono::milliseconds;
  constexpr std::string_view WHAT = "an export file the application never finished writing";
  const std::pair<CoreError, std::string> cases[] = {
      {err::UnexpectedReply{WHAT, milliseconds(2000)},
       "# the application did not finish writing the export file within 2s; raise --timeout\n"},
      {err::UnexpectedReply{WHAT, milliseconds(1500)},
       "# the application did not finish writing the export file within 1.5s; raise --timeout\n"},
      {err::UnexpectedReply{WHAT}, ""},
      {err::UnexpectedReply{"a row or column count"}, ""},
      {err::Timeout{milliseconds(2000)}, ""},
  };
  for (const auto& [error, remark] : cases) EXPECT_EQ(error_remarks(error), remark) << error.message();
}

}  // namespace
}  // namespace brisel::cli

// The report transfer on its own: a fake command channel, export files scripted as a sequence
// of contents, and a clock that moves only when the transfer sleeps. 10 ms polls, a 250 ms
// quiet period for a file that stopped growing short, then a recount or the whole report.
#include "core/report_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/error_class.h"
#include "support/fake_clock.h"
#include "support/scripted_files.h"

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;
using Reply = std::expected<std::optional<std::string>, CoreError>;
using Reads = std::vector<std::optional<std::string>>;

// Answers by exact text; anything else finishes without a reply. Gives up after `cancel_after`
// commands when set.
class FakeChannel final : public CommandChannel {
 public:
  Reply command(std::string_view text) override {
    sent.emplace_back(text);
    const auto scripted = replies.find(sent.back());
    return scripted == replies.end() ? Reply{std::nullopt} : scripted->second;
  }
  bool cancel_requested() const override { return cancel_after && sent.size() >= *cancel_after; }
  const SessionConfig& config() const override { return settings; }
  Clock& clock() const override { return time; }

  std::map<std::string, Reply> replies;
  std::vector<std::string> sent;
  std::optional<std::size_t> cancel_after;
  SessionConfig settings;
  mutable FakeClock time;
};

const std::string HEADER = "Index,TimeStamp(ns),Data\n";
const std::string ROW_0 = "=\"0\",=\"10\",=\"aa\"\n";
const std::string ROW_1 = "=\"1\",=\"20\",=\"bb\"\n";
const std::string TWO_ROWS = HEADER + ROW_0 + ROW_1;
const std::string ONE_ROW = HEADER + ROW_0;

// The quiet period is 25 polls after the poll that first saw the short file hold still.
constexpr std::size_t QUIET_POLLS = 25;

struct TransferCase {
  const char* name;
  ReportSource source;
  Reads reads;
  std::optional<Reply> recount;  // the row count's answer when asked again
  std::optional<std::size_t> cancel_after;
  std::optional<std::size_t> rows;  // rows of the table; empty: an error
  std::string error;                // its message
  std::size_t sleeps;
  std::vector<std::string> command_starts;  // the beginning of each command sent
  friend void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }
};

Reads repeated(std::size_t times, const std::string& text, Reads then = {}) {
  Reads reads(times, text);
  reads.insert(reads.end(), then.begin(), then.end());
  return reads;
}

// The start of a save command of `source`, before its path.
std::string save(ReportSource source) {
  const std::string command = report_save_command(source, "\"\"", "");
  return command.substr(0, command.find('"'));
}

class ReportTransferCase : public ::testing::TestWithParam<TransferCase> {};

TEST_P(ReportTransferCase, EndsAsScripted) {
  const TransferCase& c = GetParam();
  FakeChannel channel;
  channel.settings.command_timeout = 400ms;
  channel.cancel_after = c.cancel_after;
  if (c.recount) channel.replies.emplace(std::string(row_count_command(c.source)), *c.recount);
  ScriptedFiles files(c.reads);
  ReportTransfer transfer(channel, files, 1000);

  const auto table = transfer.fetch_rows(c.source, 0, 1, 3);
  if (c.rows) {
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->rows.size(), *c.rows);
  } else {
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(), c.error);
  }
  EXPECT_EQ(channel.time.sleeps(), std::vector<std::chrono::nanoseconds>(c.sleeps, 10ms));
  ASSERT_EQ(channel.sent.size(), c.command_starts.size());
  for (std::size_t i = 0; i < c.command_starts.size(); ++i)
    EXPECT_TRUE(channel.sent[i].starts_with(c.command_starts[i])) << channel.sent[i];
  // Every file made is gone, whatever the outcome.
  EXPECT_FALSE(files.created.empty());
  EXPECT_EQ(files.removed, files.created);
}

const std::string NEVER_FINISHED = "could not make sense of an export file the application never finished writing";
const Reply BUSY = std::unexpected(CoreError(err::Busy{StatusCode::named(StatusKind::SwBusy)}));

INSTANTIATE_TEST_SUITE_P(
    Transfers, ReportTransferCase,
    ::testing::Values(
        // The length holds still at the first poll and every row is there: taken, never re-counted.
        TransferCase{
            "WholeReportComplete", ReportSource::La, {TWO_ROWS}, Reply{"2"}, {}, 2, "", 1, {save(ReportSource::La)}},
        // Short, and the report itself holds no more rows now: taken after the quiet period.
        TransferCase{"ShortWholeReportRecounted",
                     ReportSource::La,
                     {ONE_ROW},
                     Reply{"1"},
                     {},
                     1,
                     "",
                     1 + QUIET_POLLS,
                     {save(ReportSource::La), std::string(row_count_command(ReportSource::La))}},
        // Short, and the report still counts more rows: never taken, the deadline ends the wait.
        TransferCase{"ShortWholeReportNeverTaken",
                     ReportSource::La,
                     {ONE_ROW},
                     Reply{"2"},
                     {},
                     {},
                     NEVER_FINISHED,
                     40,
                     {save(ReportSource::La), std::string(row_count_command(ReportSource::La))}},
        // The recount's own busy answer passes through as it came.
        TransferCase{"BusyRecountPassesThrough",
                     ReportSource::La,
                     {ONE_ROW},
                     BUSY,
                     {},
                     {},
                     "the application is busy; retry the command",
                     1 + QUIET_POLLS,
                     {save(ReportSource::La), std::string(row_count_command(ReportSource::La))}},
        // A range that stays short is said short after the quiet period, and the whole report,
        // which has the rows, is moved instead.
        TransferCase{"ShortRangeFallsBackToTheWholeReport",
                     ReportSource::Exerciser,
                     repeated(2 + QUIET_POLLS, ONE_ROW, {TWO_ROWS}),
                     Reply{"2"},
                     {},
                     2,
                     "",
                     2 + QUIET_POLLS,
                     {save(ReportSource::Exerciser), save(ReportSource::Exerciser)}},
        // Given up while it waits: a timeout, and the file still goes.
        TransferCase{"GivenUpWhileWaiting",
                     ReportSource::La,
                     {std::nullopt},
                     {},
                     1,
                     {},
                     "command did not finish within 10ms",
                     1,
                     {save(ReportSource::La)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportTransfer, AShortWholeReportAtTheDeadlineNamesTheLimit) {
  // Out of time, the error says which limit ran out, so that the programs can say how to raise it.
  FakeChannel channel;
  channel.settings.command_timeout = 100ms;
  ScriptedFiles files({ONE_ROW});
  const auto text = ReportTransfer(channel, files, 1000).transfer_whole_report(ReportSource::La, 2);
  ASSERT_FALSE(text);
  const auto* reply = text.error().as<err::UnexpectedReply>();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->time_limit, std::chrono::nanoseconds(100ms));
}

}  // namespace
}  // namespace brisel::testing

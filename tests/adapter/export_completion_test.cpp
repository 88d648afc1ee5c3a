// Waiting until the file of a report export holds the whole report, on scripted files and a
// fake clock: 20 ms polls, the line count the row count gives, and the deadline.
#include "adapter_fixture.h"

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;
using Reads = std::vector<std::optional<std::string>>;

// A header and three rows, as the application writes a text export.
const std::string HEADER = "Time\tAddress\tData\r\n";
const std::string FULL = HEADER + "1\t1F\tA0\r\n\t** Trigger\t\r\n3\t20\tB1\r\n";
const std::string TWO_LINES = HEADER + "1\t1F\tA0\r\n";
// The whole report less its last line end, and with the carriage return of it.
const std::string UNENDED = FULL.substr(0, FULL.size() - 2);
const std::string UNENDED_CR = FULL.substr(0, FULL.size() - 1);
constexpr std::uint64_t FOUR_LINES = 4;

// FULL rewritten with other values: as long, another text.
const std::string FULL_AGAIN = HEADER + "1\t1F\tA1\r\n\t** Trigger\t\r\n3\t20\tB2\r\n";

// What stood at the path before the save: `text` as the scripted files stamp their first step,
// or another file of that name.
platform::FileStamp stamp_before(const std::string& text, std::uint64_t file = 1) {
  return {.volume = 1, .file = file, .modified = 0, .size = text.size()};
}

struct CompletionCase {
  const char* name;
  Reads reads;  // the file at each look at its stamp: once before the first poll, then once a poll
  std::chrono::nanoseconds longest;
  std::string ending;  // what the wait saw last (see ending_of)
  std::uint64_t lines_seen;
  std::size_t polls;
  std::size_t reads_of_text;  // whole reads: only when the length held still at a new value
  std::optional<platform::FileStamp> before = std::nullopt;
};

std::string ending_of(const ReportFileWait& seen) {
  if (seen.complete) return "complete";
  if (seen.connection_lost) return "lost";
  if (!seen.length) return "missing";
  if (seen.older) return "older";
  return seen.growing ? "growing" : "short";
}

class ReportFileCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(ReportFileCompletion, EndsWhenTheLinesAreThereAndTheFileHoldsStill) {
  const auto& c = GetParam();
  ScriptedFiles files(c.reads);
  FakeClock clock;
  const auto seen = wait_for_report_file(files, clock, "/data/r.txt", FOUR_LINES, c.longest, c.before);
  EXPECT_EQ(ending_of(seen), c.ending);
  EXPECT_EQ(seen.lines_seen, c.lines_seen);
  EXPECT_EQ(seen.lines_expected, FOUR_LINES);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(c.polls, REPORT_FILE_POLL));
  EXPECT_EQ(seen.waited, clock.elapsed());
  EXPECT_EQ(files.measured, std::vector<std::filesystem::path>(c.polls + 1, "/data/r.txt"));
  EXPECT_EQ(files.read.size(), c.reads_of_text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, ReportFileCompletion,
    ::testing::Values(
        CompletionCase{"AlreadyWhole", {FULL}, 2s, "complete", 4, 1, 1},
        CompletionCase{"GrowsThenHoldsStill", {HEADER, TWO_LINES, FULL, FULL}, 2s, "complete", 4, 3, 1},
        // A writer that pauses part way holds still for a while: not whole yet.
        CompletionCase{"PauseShortOfTheRows", {TWO_LINES, TWO_LINES, TWO_LINES, FULL, FULL}, 2s, "complete", 4, 4, 2},
        // A row of empty cells is a line of tabs, still one line of the report.
        CompletionCase{"BlankLookingRowsCount", {HEADER + "\t\t\r\n\t\t\r\n\t\t\r\n"}, 2s, "complete", 4, 1, 1},
        CompletionCase{"MoreLinesThanRows", {FULL + "\r\n"}, 2s, "complete", 5, 1, 1},
        // The writer may be inside the last line: taken once it has held still for the quiet period.
        CompletionCase{"LastLineUnended", {UNENDED}, 2s, "complete", 4, 14, 1},
        // One byte more of that line, still unended, starts the quiet period again: the second
        // hold begins at the seventh poll (140 ms), so it is whole at the twentieth, not at the
        // fourteenth as a quiet period kept from the first hold would have it.
        CompletionCase{"UnendedLastLineGrowsByAByte",
                       {UNENDED, UNENDED, UNENDED, UNENDED, UNENDED, UNENDED, UNENDED_CR}, 2s, "complete", 4, 20, 2},
        CompletionCase{"StaysShort", {TWO_LINES}, 2s, "short", 2, 100, 1},
        CompletionCase{"NeverThere", {std::nullopt}, 2s, "missing", 0, 100, 0},
        CompletionCase{"StaysEmpty", {std::string()}, 2s, "short", 0, 100, 0},
        CompletionCase{"StillGrowingAtTheDeadline", {"a", "ab", "abc", "abcd", "abcde", "abcdef"}, 100ms, "growing", 0,
                       5, 0},
        // No time at all: one poll, and a whole file is still taken.
        CompletionCase{"ZeroTimeWhole", {FULL}, 0s, "complete", 4, 1, 1},
        CompletionCase{"ZeroTimeShort", {TWO_LINES}, 0s, "short", 2, 1, 1},
        // An application may answer the save before it empties an older export at the path:
        // that file is whole, and is never taken, nor even read.
        CompletionCase{"OlderFileNeverTaken", {FULL}, 2s, "older", 0, 100, 0, stamp_before(FULL)},
        CompletionCase{"OlderFileEmptiedThenWritten", {FULL, FULL, "", TWO_LINES, FULL, FULL}, 2s, "complete", 4, 5,
                       1, stamp_before(FULL)},
        // Written again to the same length: the look that finds it changed does not count as
        // holding still.
        CompletionCase{"OlderFileRewrittenToItsLength", {FULL, FULL, FULL_AGAIN, FULL_AGAIN}, 2s, "complete", 4, 3, 1,
                       stamp_before(FULL)},
        CompletionCase{"OlderFileReplacedByAnother", {FULL}, 2s, "complete", 4, 1, 1, stamp_before(FULL, 2)},
        CompletionCase{"OlderFileRemoved", {FULL, std::nullopt, TWO_LINES, FULL, FULL}, 2s, "complete", 4, 4, 1,
                       stamp_before(FULL)}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A writer that is gone will not finish the file: the wait asks after the connection at every
// poll that does not find the file whole, and ends when it is lost.
struct ConnectionCase {
  const char* name;
  Reads reads;
  std::vector<bool> connected;  // the answers, in order
  std::string ending;
  std::size_t polls;
  std::size_t asked;
};

class ReportFileConnection : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ReportFileConnection, EndsTheWaitOnceLost) {
  const auto& c = GetParam();
  ScriptedFiles files(c.reads);
  FakeClock clock;
  std::size_t asked = 0;
  const auto connected = [&] { return c.connected.at(asked++); };
  const auto seen = wait_for_report_file(files, clock, "/data/r.txt", FOUR_LINES, 30s, std::nullopt, connected);
  EXPECT_EQ(ending_of(seen), c.ending);
  EXPECT_EQ(clock.sleeps().size(), c.polls);
  EXPECT_EQ(asked, c.asked);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, ReportFileConnection,
    ::testing::Values(
        ConnectionCase{"LostWhileShort", {TWO_LINES}, {true, true, false}, "lost", 3, 3},
        ConnectionCase{"LostWhileGrowing", {"a", "ab", "abc", "abcd"}, {true, false}, "lost", 2, 2},
        // The last line unended: its quiet period never ends for a writer that is gone.
        ConnectionCase{"LostInTheQuietPeriod", {FULL.substr(0, FULL.size() - 2)}, {true, true, false}, "lost", 3, 3},
        ConnectionCase{"WholeFirst", {HEADER, TWO_LINES, FULL, FULL}, {true, true, false}, "complete", 3, 2}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ReportFileLines, CountEveryLineEnd) {
  const std::pair<std::string, std::uint64_t> cases[] = {{"", 0},     {"a", 1},        {"a\n", 1},   {"a\r\nb", 2},
                                                         {"\n\n", 2}, {"\t\t\r\n", 1}, {"a\nb\n", 2}};
  for (const auto& [text, lines] : cases) EXPECT_EQ(count_lines(text), lines) << text;
  EXPECT_EQ(report_file_lines(3, true), 4u);
  EXPECT_EQ(report_file_lines(3, false), 3u);
  EXPECT_EQ(report_file_lines(UINT64_MAX, true), UINT64_MAX);
}

using ExportCompletionTest = ScriptedAdapterTest;

// The lines waited for come from the row count read before the save, with or without the
// header line, and the file watched is the one the application was told to write.
TEST_F(ExportCompletionTest, WaitsForTheRowsTheExportAnnounced) {
  app.on("*LA:DECODEREPORT:ROWCOUNT?", reply("3"));
  const std::pair<bool, std::string> layouts[] = {{true, FULL}, {false, FULL.substr(HEADER.size())}};
  for (const auto& [with_header, text] : layouts) {
    auto scripted = std::make_unique<ScriptedFiles>(Reads{std::nullopt, text.substr(0, text.size() - 4), text});
    auto* files = scripted.get();
    auto a = make_scripted_adapter(0, std::move(scripted));
    const auto waited = a.adapter->export_report_and_wait({.path = "/data/r.txt", .include_header = with_header}, 5s);
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_TRUE(waited->file.complete) << with_header;
    EXPECT_EQ(waited->file.lines_expected, with_header ? 4u : 3u);
    EXPECT_EQ(waited->outcome.rows, 3u);
    EXPECT_EQ(files->measured.back(), "/data/r.txt");
    // The core's own temporary files are not involved.
    EXPECT_TRUE(files->created.empty());
    EXPECT_TRUE(files->removed.empty());
  }
}

// The path is looked at before anything is sent, so an older export there, whole as it is,
// is told from the new one however late the application empties it.
TEST_F(ExportCompletionTest, TheOlderExportAtThePathIsNotTheReport) {
  auto scripted = std::make_unique<ScriptedFiles>(Reads{FULL, FULL, FULL, "", TWO_LINES, FULL, FULL});
  auto* files = scripted.get();
  std::vector<std::size_t> looks_before;
  const auto note = [&](const std::string&) { looks_before.push_back(files->measured.size()); };
  app.on("*LA:DECODEREPORT:ROWCOUNT?", Answer{Answer::Kind::Reply, "3", StatusKind::NoError, note});
  app.on_prefix("*LA:DECODEREPORT:SAVE", Answer{Answer::Kind::NoReply, {}, StatusKind::NoError, note});
  auto a = make_scripted_adapter(0, std::move(scripted));
  const auto waited = a.adapter->export_report_and_wait({.path = "/data/r.txt"}, 5s);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(looks_before, (std::vector<std::size_t>{1, 1}));
  EXPECT_TRUE(waited->file.complete);
  EXPECT_FALSE(waited->file.older);
  // Read once, when the new file held still whole; the older one never.
  EXPECT_EQ(files->read.size(), 1u);
  EXPECT_EQ(files->measured.size(), 7u);
}

// Without a change at the path the wait runs out, saying the older file is still there.
TEST_F(ExportCompletionTest, AnOlderExportLeftAloneRunsOutAsOlder) {
  app.on("*LA:DECODEREPORT:ROWCOUNT?", reply("3"));
  auto scripted = std::make_unique<ScriptedFiles>(Reads{FULL});
  auto* files = scripted.get();
  auto a = make_scripted_adapter(0, std::move(scripted));
  const auto waited = a.adapter->export_report_and_wait({.path = "/data/r.txt"}, 1s);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_FALSE(waited->file.complete);
  EXPECT_TRUE(waited->file.older);
  EXPECT_EQ(waited->file.length, FULL.size());
  EXPECT_TRUE(files->read.empty());
}

}  // namespace
}  // namespace brisel::testing

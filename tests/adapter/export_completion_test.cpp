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

struct CompletionCase {
  const char* name;
  Reads reads;  // the file at each look at its length: once before the first poll, then once a poll
  std::chrono::nanoseconds longest;
  std::string ending;  // what the wait saw last (see ending_of)
  std::uint64_t lines_seen;
  std::size_t polls;
  std::size_t reads_of_text;  // whole reads: only when the length held still at a new value
};

std::string ending_of(const ReportFileWait& seen) {
  if (seen.complete) return "complete";
  if (!seen.length) return "missing";
  return seen.growing ? "growing" : "short";
}

class ReportFileCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(ReportFileCompletion, EndsWhenTheLinesAreThereAndTheFileHoldsStill) {
  const auto& c = GetParam();
  ScriptedFiles files(c.reads);
  FakeClock clock;
  const auto seen = wait_for_report_file(files, clock, "/data/r.txt", FOUR_LINES, c.longest);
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
        CompletionCase{"ZeroTimeShort", {TWO_LINES}, 0s, "short", 2, 1, 1}),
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
    auto scripted = std::make_unique<ScriptedFiles>(Reads{text.substr(0, text.size() - 4), text});
    auto* files = scripted.get();
    auto a = make_scripted_adapter(0, std::move(scripted));
    const auto outcome = a.adapter->export_report({.path = "/data/r.txt", .include_header = with_header});
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto seen = a.adapter->wait_for_report_file(*outcome, with_header, 5s);
    EXPECT_TRUE(seen.complete) << with_header;
    EXPECT_EQ(seen.lines_expected, with_header ? 4u : 3u);
    EXPECT_EQ(files->measured.back(), "/data/r.txt");
    // The core's own temporary files are not involved.
    EXPECT_TRUE(files->created.empty());
    EXPECT_TRUE(files->removed.empty());
  }
}

}  // namespace
}  // namespace brisel::testing

// Moving rows through a temporary export file: names, commands, the wait, and clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "adapter_fixture.h"

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;
using Reads = std::vector<std::optional<std::string>>;
using TransferTest = ScriptedAdapterTest;

const std::string EXPORT_TEXT = "Index,TimeStamp(ns),Data\n=\"0\",=\"10\",=\"aa\"\n=\"1\",=\"20\",=\"bb\"\n";

// The quoted path inside an export command.
std::string path_in(const std::string& command) {
  const auto open = command.find('"');
  return command.substr(open + 1, command.find('"', open + 1) - open - 1);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The application writes `text` to the path it was given, as the real one does.
Answer writes(std::string text) {
  Answer answer = no_reply();
  answer.effect = [text = std::move(text)](const std::string& command) { write_file(path_in(command), text); };
  return answer;
}

TEST_F(TransferTest, WritesIntoAPrivateFileNamedByProcessAndSequence) {
  struct stat before {};
  bool existed = false;
  Answer answer = writes(EXPORT_TEXT);
  auto write = answer.effect;
  answer.effect = [&](const std::string& command) {
    existed = ::stat(path_in(command).c_str(), &before) == 0;
    write(command);
  };
  app.on_prefix("*LA:DECODEREPORT:SAVE ", answer);
  auto a = make_scripted_adapter();
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->headers, (std::vector<std::string>{"Index", "TimeStamp(ns)", "Data"}));
  EXPECT_EQ(table->rows.size(), 2u);
  ASSERT_TRUE(existed);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  EXPECT_EQ(before.st_size, 0);

  ASSERT_TRUE(a.adapter->fetch_rows(ReportSource::La, 0, 1, 3));
  ASSERT_EQ(app.commands().size(), 2u);
  const std::string first = path_in(app.commands()[0]);
  const std::string second = path_in(app.commands()[1]);
  const std::string prefix = (tmp.path() / ("brisel-page-" + std::to_string(::getpid()) + "-")).string();
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  ASSERT_TRUE(second.starts_with(prefix)) << second;
  const auto number = [&](const std::string& path) {
    return std::stoull(path.substr(prefix.size(), path.size() - prefix.size() - 4));
  };
  EXPECT_EQ(number(second), number(first) + 1);
  EXPECT_TRUE(first.ends_with(".csv"));
  EXPECT_EQ(app.commands()[0], "*LA:DECODEREPORT:SAVE \"" + first + "\"");
}

TEST_F(TransferTest, ExerciserCommandCarriesTheRange) {
  app.on_prefix("*PX:REPORT:SAVE ", writes(EXPORT_TEXT));
  auto a = make_scripted_adapter();
  ASSERT_TRUE(a.adapter->fetch_rows(ReportSource::Exerciser, 100, 599, 12));
  ASSERT_TRUE(a.adapter->fetch_rows(ReportSource::Exerciser, 0, 0, 3));
  ASSERT_EQ(app.commands().size(), 2u);
  EXPECT_TRUE(app.commands()[0].ends_with(".csv\" -SAVERANGE 100 599 0 11")) << app.commands()[0];
  EXPECT_TRUE(app.commands()[1].ends_with(".csv\" -SAVERANGE 0 0 0 2")) << app.commands()[1];
}

TEST_F(TransferTest, RowsBeyondTheRangeAreDroppedButUnreadableLinesCounted) {
  app.on_prefix("*PX:REPORT:SAVE ", writes(EXPORT_TEXT + "junk\n=\"2\",=\"30\",=\"cc\"\n"));
  auto a = make_scripted_adapter();
  const auto table = a.adapter->fetch_rows(ReportSource::Exerciser, 5, 5, 3);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rows, (std::vector<std::vector<std::string>>{{"0", "10", "aa"}}));
  EXPECT_EQ(table->unreadable_rows, 1u);
}

TEST_F(TransferTest, WaitsUntilTwoReadsAgreeOnANonZeroLength) {
  const std::string grown = EXPORT_TEXT + std::string(10, '\n');
  auto reader = std::make_unique<ScriptedReader>(Reads{std::nullopt, std::string(5, '\n'), grown, grown});
  auto* reads = reader.get();
  auto a = make_scripted_adapter(0, std::move(reader));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(reads->paths.size(), 4u);
  EXPECT_EQ(a.clock->sleeps, (std::vector<std::chrono::nanoseconds>(3, 10ms)));
  EXPECT_EQ(reads->paths[0].string(), path_in(app.commands()[0]));
}

// A file that has stopped growing but holds fewer rows than asked for: an application that
// paused or died mid-write leaves one, and taking it would drop rows without a word.
struct StableButShort {
  const char* name;
  ReportSource source;
  std::string text;
  bool accepted;
  std::size_t sleeps;  // 10 ms polls until the outcome
};

class TransferStableButShort : public ScriptedAdapterTest, public ::testing::WithParamInterface<StableButShort> {};

TEST_P(TransferStableButShort, WaitsForTheRestOrForQuiet) {
  const auto& c = GetParam();
  auto a = make_scripted_adapter(0, std::make_unique<ScriptedReader>(Reads{c.text}),
                                 SessionConfig::with_timeout_seconds(2));
  const auto table = a.adapter->fetch_rows(c.source, 0, 2, 3);
  EXPECT_EQ(table.has_value(), c.accepted) << (table ? "" : table.error().message());
  if (!table) {
    EXPECT_TRUE(table.error().is<err::UnexpectedReply>());
  }
  EXPECT_EQ(a.clock->sleeps.size(), c.sleeps);
}

const std::string THREE_ROWS = EXPORT_TEXT + "=\"2\",=\"30\",=\"cc\"\n";

INSTANTIATE_TEST_SUITE_P(
    Files, TransferStableButShort,
    ::testing::Values(
        // Every row there and the last line finished: taken at the first agreeing read.
        StableButShort{"WholeDecodeReport", ReportSource::La, THREE_ROWS, true, 1},
        // The whole decode report was asked for: a short file is never taken.
        StableButShort{"ShortDecodeReport", ReportSource::La, EXPORT_TEXT, false, 200},
        // A row range may come back short: taken once it has stayed the same for a second.
        StableButShort{"ShortRange", ReportSource::Exerciser, EXPORT_TEXT, true, 101},
        // The last line may be cut off mid-cell: taken only after the same quiet second.
        StableButShort{"UnfinishedLastLine", ReportSource::La, THREE_ROWS.substr(0, THREE_ROWS.size() - 3), true,
                       101}),
    [](const auto& info) { return std::string(info.param.name); });

struct NeverFinished {
  const char* name;
  Reads reads;
};

class TransferNeverFinished : public ScriptedAdapterTest, public ::testing::WithParamInterface<NeverFinished> {};

TEST_P(TransferNeverFinished, FailsAtTheDeadlineAndRemovesTheFile) {
  auto a = make_scripted_adapter(0, std::make_unique<ScriptedReader>(GetParam().reads),
                                 SessionConfig::with_timeout_seconds(2));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "could not make sense of an export file the application never finished writing");
  // 10 ms polls until the 2 s deadline has passed.
  EXPECT_EQ(a.clock->sleeps.size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Reads, TransferNeverFinished,
                         ::testing::Values(NeverFinished{"Missing", {std::nullopt}},
                                           NeverFinished{"Empty", {std::string()}},
                                           NeverFinished{"AlwaysGrowing", {"a", "ab", "abc", "abcd", "abcde",
                                                                           std::nullopt}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, InvalidUtf8FileNeverCounts) {
  app.on_prefix("*LA:DECODEREPORT:SAVE ", writes("Index\n=\"\xFF\"\n"));
  auto a = make_scripted_adapter(0, nullptr, SessionConfig::with_timeout_seconds(1));
  EXPECT_TRUE(a.adapter->fetch_rows(ReportSource::La, 0, 0, 1).error().is<err::UnexpectedReply>());
}

TEST_F(TransferTest, FailedCommandStillRemovesTheFile) {
  app.on_prefix("*LA:DECODEREPORT:SAVE ", fail(StatusKind::DecodeExportNotReady));
  auto reader = std::make_unique<ScriptedReader>(Reads{EXPORT_TEXT});
  auto* reads = reader.get();
  auto a = make_scripted_adapter(0, std::move(reader));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<err::Busy>());
  EXPECT_TRUE(reads->paths.empty());
}

TEST_F(TransferTest, UnquotableTemporaryDirectorySendsNothingAndCreatesNothing) {
  const auto odd = tmp.path() / "a\"b";
  std::filesystem::create_directory(odd);
  ::setenv("TMPDIR", odd.c_str(), 1);
  auto a = make_scripted_adapter();
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<err::UnquotableParameter>());
  EXPECT_TRUE(app.commands().empty());
  EXPECT_TRUE(std::filesystem::is_empty(odd));
}

TEST_F(TransferTest, ATakenNameIsPassedOver) {
  const std::uint64_t taken = next_export_file_number() + 1;
  const auto foreign = tmp.path() / export_file_name(::getpid(), taken);
  write_file(foreign.string(), "someone else's");
  app.on_prefix("*LA:DECODEREPORT:SAVE ", writes(EXPORT_TEXT));
  auto a = make_scripted_adapter();
  ASSERT_TRUE(a.adapter->fetch_rows(ReportSource::La, 0, 1, 3));
  EXPECT_EQ(path_in(app.commands().at(0)), (tmp.path() / export_file_name(::getpid(), taken + 1)).string());
  std::ifstream in(foreign);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
  std::filesystem::remove(foreign);
}

TEST_F(TransferTest, EveryNameTakenFailsWithoutSending) {
  const std::uint64_t next = next_export_file_number() + 1;
  std::vector<std::filesystem::path> foreign;
  for (std::uint64_t n = next; n < next + 64; ++n) {
    foreign.push_back(tmp.path() / export_file_name(::getpid(), n));
    write_file(foreign.back().string(), "taken");
  }
  auto a = make_scripted_adapter();
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "command failed: FileAccessError");
  EXPECT_TRUE(app.commands().empty());
  for (const auto& path : foreign) {
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
  }
}

TEST_F(TransferTest, ATimeoutTooLargeForTheClockWaitsWithoutADeadline) {
  Reads reads(500, std::nullopt);
  reads.push_back(EXPORT_TEXT);
  reads.push_back(EXPORT_TEXT);
  SessionConfig config;
  config.command_timeout = std::chrono::nanoseconds::max();
  auto a = make_scripted_adapter(0, std::make_unique<ScriptedReader>(reads), config);
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(a.clock->sleeps.size(), 501u);
}

TEST(CommandPath, ForwardSlashesAndReplacementCharacters) {
  EXPECT_EQ(path_for_command("C:\\Users\\u\\AppData\\Local\\Temp/brisel-page-4120-0.csv"),
            "C:/Users/u/AppData/Local/Temp/brisel-page-4120-0.csv");
  EXPECT_EQ(path_for_command("/tmp/a\xFF\xFE/b\xC3"), "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD/b\xEF\xBF\xBD");
  EXPECT_EQ(export_file_name(4120, 0), "brisel-page-4120-0.csv");
}

TEST_F(TransferTest, FileSystemReaderReadsWholeValidFilesOnly) {
  auto reader = make_file_system_reader();
  const auto path = tmp.path() / "r.csv";
  EXPECT_EQ(reader->read_text(path), std::nullopt);
  write_file(path.string(), "");
  EXPECT_EQ(reader->read_text(path), std::string());
  const std::string big = std::string(100000, 'x') + "\xC3\xA9";
  write_file(path.string(), big);
  EXPECT_EQ(reader->read_text(path), big);
  write_file(path.string(), "abc\xC3");
  EXPECT_EQ(reader->read_text(path), std::nullopt);
  EXPECT_EQ(reader->read_text(tmp.path()), std::nullopt);  // a directory
}

}  // namespace
}  // namespace brisel::testing

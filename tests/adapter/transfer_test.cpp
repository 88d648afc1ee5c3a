// Moving rows through a temporary export file: names, commands, the wait, and clean-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "adapter_fixture.h"
#include "core/error_class.h"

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

TEST_F(TransferTest, ExerciserRangeAsksOneRowMore) {
  // The application leaves the last row of a range out: the row asked for beyond the page is
  // the one it may drop.
  app.on_prefix("*PX:REPORT:SAVE ", writes(EXPORT_TEXT));
  auto a = make_scripted_adapter();
  ASSERT_TRUE(a.adapter->fetch_rows(ReportSource::Exerciser, 0, 1, 12));
  ASSERT_TRUE(a.adapter->fetch_rows(ReportSource::Exerciser, 0, 0, 3));
  ASSERT_EQ(app.commands().size(), 2u);
  EXPECT_TRUE(app.commands()[0].ends_with(".csv\" -SAVERANGE 0 2 0 11")) << app.commands()[0];
  EXPECT_TRUE(app.commands()[1].ends_with(".csv\" -SAVERANGE 0 1 0 2")) << app.commands()[1];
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
  auto scripted = std::make_unique<ScriptedFiles>(Reads{std::nullopt, std::string(5, '\n'), grown, grown});
  auto* files = scripted.get();
  auto a = make_scripted_adapter(0, std::move(scripted));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(files->measured.size(), 4u);
  EXPECT_EQ(a.clock->sleeps(), (std::vector<std::chrono::nanoseconds>(3, 10ms)));
  // Created before the command names it, read once its length stopped changing, then removed.
  using Paths = std::vector<std::filesystem::path>;
  ASSERT_EQ(files->created.size(), 1u);
  EXPECT_EQ(files->created[0].string(), path_in(app.commands()[0]));
  EXPECT_EQ(files->created[0].parent_path(), "/scripted");
  EXPECT_EQ(files->measured, Paths(4, files->created[0]));
  EXPECT_EQ(files->read, Paths{files->created[0]});
  EXPECT_EQ(files->removed, files->created);
}

// How the wait for the export file ends, on a fake clock: 10 ms polls, a 250 ms quiet period
// for a file that stopped growing short of the rows asked for, and the deadline. After the
// quiet period a short whole report is taken only if the row count, asked again, says the
// report holds no more rows than the file; a short range is recovered from the whole report.
// A short file at the deadline is never taken.
struct WaitOutcome {
  const char* name;
  ReportSource source;
  Reads reads;
  std::uint64_t timeout_ms;
  const char* recount;                // the row count's reply when asked again
  std::optional<std::size_t> rows;    // rows of the table returned; empty: never finished
  std::size_t sleeps;                 // polls until the outcome
  std::vector<std::string> commands;  // the end of each command sent
};

class TransferWaitOutcome : public ScriptedAdapterTest, public ::testing::WithParamInterface<WaitOutcome> {};

TEST_P(TransferWaitOutcome, TakesACompleteFileOnly) {
  const auto& c = GetParam();
  app.on(std::string(row_count_command(c.source)), reply(c.recount));
  SessionConfig config;
  config.command_timeout = std::chrono::milliseconds(c.timeout_ms);
  auto scripted = std::make_unique<ScriptedFiles>(c.reads);
  auto* files = scripted.get();
  auto a = make_scripted_adapter(0, std::move(scripted), config);
  const auto table = a.adapter->fetch_rows(c.source, 0, 2, 3);
  if (c.rows) {
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->rows.size(), *c.rows);
  } else {
    ASSERT_FALSE(table) << table->rows.size() << " rows taken";
    EXPECT_EQ(table.error().message(), "could not make sense of an export file the application never finished writing");
    // Every such wait ran out of time, and says which limit it was.
    ASSERT_TRUE(table.error().is<err::UnexpectedReply>());
    EXPECT_EQ(table.error().as<err::UnexpectedReply>()->time_limit, config.command_timeout);
  }
  EXPECT_EQ(a.clock->sleeps().size(), c.sleeps);
  ASSERT_EQ(app.commands().size(), c.commands.size());
  for (std::size_t i = 0; i < c.commands.size(); ++i) {
    EXPECT_TRUE(app.commands()[i].ends_with(c.commands[i])) << app.commands()[i];
  }
  EXPECT_EQ(files->removed, files->created);
}

const std::string THREE_ROWS = EXPORT_TEXT + "=\"2\",=\"30\",=\"cc\"\n";
const std::string UNFINISHED = THREE_ROWS.substr(0, THREE_ROWS.size() - 3);
Reads short_then(std::size_t short_reads, const std::string& then) {
  Reads reads(short_reads, EXPORT_TEXT);
  reads.push_back(then);
  return reads;
}
constexpr auto LA = ReportSource::La;
constexpr auto PX = ReportSource::Exerciser;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, TransferWaitOutcome,
    ::testing::Values(
        // Every row there and the last line finished: taken at the first agreeing read.
        WaitOutcome{"Complete", LA, {THREE_ROWS}, 2000, "3", 3, 1, {".csv\""}},
        // A pause shorter than the quiet period: the rest arrives and is waited for.
        WaitOutcome{"PauseThenRest", LA, {EXPORT_TEXT, EXPORT_TEXT, EXPORT_TEXT, EXPORT_TEXT, THREE_ROWS}, 2000, "3", 3,
                    5, {".csv\""}},
        // A longer pause: the count still says three rows, so the wait goes on to the rest.
        WaitOutcome{"LongPauseThenRest", LA, short_then(40, THREE_ROWS), 2000, "3", 3, 41, {".csv\"", "ROWCOUNT?"}},
        // A decode report that stopped short of the rows the application still counts (a full
        // disk, a writer that died): waited for until the deadline, then an error.
        WaitOutcome{"ShortDecodeReport", LA, {EXPORT_TEXT}, 2000, "3", std::nullopt, 200, {".csv\"", "ROWCOUNT?"}},
        WaitOutcome{"UnfinishedLastLine", LA, {UNFINISHED}, 2000, "3", std::nullopt, 200, {".csv\"", "ROWCOUNT?"}},
        // A file that ends without a line feed after its last cell: whole once the count agrees.
        WaitOutcome{"LastLineWithoutLineFeed", LA, {THREE_ROWS.substr(0, THREE_ROWS.size() - 1)}, 2000, "3", 3, 26,
                    {".csv\"", "ROWCOUNT?"}},
        // A line of Unicode White_Space is no row, here as in the grammar: the file is short.
        WaitOutcome{"UnicodeBlankLineIsNoRow", LA, {EXPORT_TEXT + "\xC2\xA0\n"}, 2000, "3", std::nullopt, 200,
                    {".csv\"", "ROWCOUNT?"}},
        // The report lost a row since it was counted: the file holds all it has now.
        WaitOutcome{"ShortDecodeReportOfAReportThatShrank", LA, {EXPORT_TEXT}, 2000, "2", 2, 26,
                    {".csv\"", "ROWCOUNT?"}},
        // The deadline comes before the quiet period ends: short, so not taken.
        WaitOutcome{"ShortDecodeReportAtTheDeadline", LA, {EXPORT_TEXT}, 100, "3", std::nullopt, 10, {".csv\""}},
        // A range that came back short is recovered from the whole report.
        // (27 reads of the short range, then the whole report.)
        WaitOutcome{"ShortRangeRecovered", PX, short_then(27, THREE_ROWS), 2000, "3", 3, 26 + 1,
                    {" -SAVERANGE 0 3 0 2", " -SAVEALL"}},
        WaitOutcome{"ShortRangeAtTheDeadline", PX, {EXPORT_TEXT}, 100, "3", std::nullopt, 10,
                    {" -SAVERANGE 0 3 0 2"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct NeverFinished {
  const char* name;
  Reads reads;
};

class TransferNeverFinished : public ScriptedAdapterTest, public ::testing::WithParamInterface<NeverFinished> {};

TEST_P(TransferNeverFinished, FailsAtTheDeadlineAndRemovesTheFile) {
  auto scripted = std::make_unique<ScriptedFiles>(GetParam().reads);
  auto* files = scripted.get();
  auto a = make_scripted_adapter(0, std::move(scripted), SessionConfig::with_timeout_seconds(2));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "could not make sense of an export file the application never finished writing");
  ASSERT_TRUE(table.error().is<err::UnexpectedReply>());
  EXPECT_EQ(table.error().as<err::UnexpectedReply>()->time_limit, 2s);
  // 10 ms polls until the 2 s deadline has passed.
  EXPECT_EQ(a.clock->sleeps().size(), 200u);
  EXPECT_EQ(files->created.size(), 1u);
  EXPECT_EQ(files->removed, files->created);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Reads, TransferNeverFinished,
                         ::testing::Values(NeverFinished{"Missing", {std::nullopt}},
                                           NeverFinished{"Empty", {std::string()}},
                                           NeverFinished{"AlwaysGrowing", {"a", "ab", "abc", "abcd", "abcde",
                                                                           std::nullopt}}),
                         [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(TransferTest, InvalidUtf8FileNeverCounts) {
  app.on_prefix("*LA:DECODEREPORT:SAVE ", writes("Index\n=\"\xFF\"\n"));
  auto a = make_scripted_adapter(0, nullptr, SessionConfig::with_timeout_seconds(1));
  EXPECT_TRUE(a.adapter->fetch_rows(ReportSource::La, 0, 0, 1).error().is<err::UnexpectedReply>());
}

TEST_F(TransferTest, FailedCommandStillRemovesTheFile) {
  app.on_prefix("*LA:DECODEREPORT:SAVE ", fail(StatusKind::DecodeExportNotReady));
  auto scripted = std::make_unique<ScriptedFiles>(Reads{EXPORT_TEXT});
  auto* files = scripted.get();
  auto a = make_scripted_adapter(0, std::move(scripted));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<err::Busy>());
  EXPECT_TRUE(files->measured.empty());
  EXPECT_EQ(files->created.size(), 1u);
  EXPECT_EQ(files->removed, files->created);
}

TEST_F(TransferTest, ATemporaryDirectoryNoCommandCanNameSendsNothingAndCreatesNothing) {
  const struct {
    const char* name;
    const char* message;  // after "could not create a temporary export file in <dir>"; empty: unquotable
  } cases[] = {
      {"a\"b", nullptr},
      // The application would be sent to a\uFFFDb, another directory.
      {"a\xFF"
       "b",
       ": its path is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto odd = tmp.path() / c.name;
    std::filesystem::create_directory(odd);
    ::setenv("TMPDIR", odd.c_str(), 1);
    auto a = make_scripted_adapter();
    const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
    ASSERT_FALSE(table);
    if (c.message == nullptr) {
      EXPECT_TRUE(table.error().is<err::UnquotableParameter>()) << table.error().message();
    } else {
      const auto* failed = table.error().as<err::TemporaryFile>();
      ASSERT_NE(failed, nullptr) << table.error().message();
      EXPECT_EQ(failed->directory, (tmp.path() / "a\xEF\xBF\xBD"
                                                 "b")
                                       .string());
      EXPECT_EQ(table.error().message(),
                "could not create a temporary export file in " + failed->directory + c.message);
    }
    EXPECT_TRUE(app.commands().empty());
    EXPECT_TRUE(std::filesystem::is_empty(odd)) << c.name;
  }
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
  // Nothing was sent, so no status of the application's is to blame.
  ASSERT_TRUE(table.error().is<err::TemporaryFile>()) << table.error().message();
  EXPECT_EQ(table.error().message(), "could not create a temporary export file in " + tmp.path().string() +
                                         ": the 64 names tried were all taken");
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
  auto a = make_scripted_adapter(0, std::make_unique<ScriptedFiles>(reads), config);
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(a.clock->sleeps().size(), 501u);
}

TEST_F(TransferTest, AShortReportFromAnApplicationThatNoLongerAnswersIsAnError) {
  app.on_prefix("*LA:DECODEREPORT:SAVE ", writes(EXPORT_TEXT));
  app.on("*LA:DECODEREPORT:ROWCOUNT?", fail(StatusKind::ConnectionNotValid));
  auto a = make_scripted_adapter(0, nullptr, SessionConfig::with_timeout_seconds(20));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "could not make sense of an export file the application never finished writing");
  // No time limit ran out.
  ASSERT_TRUE(table.error().is<err::UnexpectedReply>());
  EXPECT_EQ(table.error().as<err::UnexpectedReply>()->time_limit, std::nullopt);
  EXPECT_EQ(a.clock->sleeps().size(), 26u);  // the quiet period, not the 20 s deadline
}

// An application that is busy, or slow to answer, when the row count is asked again after a
// file stopped short says so itself: its answer passes through unchanged (retryable where
// the command may be sent again), not as a file it never finished.
struct RecountFailure {
  const char* name;
  Answer recount;
  std::string message;
  std::string_view kind;
  bool retryable;
};

class TransferRecountFailure : public ScriptedAdapterTest, public ::testing::WithParamInterface<RecountFailure> {};

TEST_P(TransferRecountFailure, PassesThroughUnchanged) {
  const auto& c = GetParam();
  app.on_prefix("*LA:DECODEREPORT:SAVE ", writes(EXPORT_TEXT));
  app.on("*LA:DECODEREPORT:ROWCOUNT?", c.recount);
  auto a = make_scripted_adapter(0, nullptr, SessionConfig::with_timeout_seconds(20));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 9, 3);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), c.message);
  const ErrorClass error_class = classify(table.error(), false);
  EXPECT_EQ(error_class.kind, c.kind);
  EXPECT_EQ(error_class.retryable, c.retryable);
  ASSERT_EQ(app.commands().size(), 2u);
  EXPECT_EQ(app.commands()[1], "*LA:DECODEREPORT:ROWCOUNT?");
}

INSTANTIATE_TEST_SUITE_P(Answers, TransferRecountFailure,
                         ::testing::Values(RecountFailure{"Busy", fail(StatusKind::SwBusy),
                                                          "the application is busy; retry the command", "busy", true},
                                           RecountFailure{"Timeout", never_answered(),
                                                          "command did not finish within 20s", "timeout", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, AFifoAtTheTemporaryPathEndsTheWaitAndIsRemoved) {
  Answer answer = no_reply();
  answer.effect = [](const std::string& command) {
    const std::string path = path_in(command);
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  app.on_prefix("*LA:DECODEREPORT:SAVE ", answer);
  auto a = make_scripted_adapter(0, nullptr, SessionConfig::with_timeout_seconds(1));
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<err::UnexpectedReply>()) << table.error().message();
}

TEST_F(TransferTest, AnUnusableTemporaryDirectoryFailsAtOnceAndSaysWhy) {
  // Nobody, root included, creates files in /proc: the error is not a taken name.
  ::setenv("TMPDIR", "/proc", 1);
  const std::uint64_t before = next_export_file_number();
  auto a = make_scripted_adapter();
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  ASSERT_FALSE(table);
  const auto* failed = table.error().as<err::TemporaryFile>();
  ASSERT_NE(failed, nullptr) << table.error().message();
  EXPECT_EQ(failed->directory, "/proc");
  EXPECT_EQ(table.error().message(), "could not create a temporary export file in /proc: " +
                                         std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(app.commands().empty());
  EXPECT_EQ(next_export_file_number(), before + 2);  // one name tried, not 64
}

TEST_F(TransferTest, ARelativeTemporaryDirectoryGivesAnAbsolutePath) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  ::setenv("TMPDIR", ".", 1);
  app.on_prefix("*LA:DECODEREPORT:SAVE ", writes(EXPORT_TEXT));
  auto a = make_scripted_adapter();
  const auto table = a.adapter->fetch_rows(ReportSource::La, 0, 1, 3);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(table) << table.error().message();
  const std::string path = path_in(app.commands().at(0));
  EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.path()) << path;
}

TEST(CommandPath, ForwardSlashesAndNoStandInCharacters) {
  EXPECT_EQ(path_for_command("C:\\Users\\u\\AppData\\Local\\Temp/brisel-page-4120-0.csv"),
            "C:/Users/u/AppData/Local/Temp/brisel-page-4120-0.csv");
  EXPECT_EQ(path_for_command("/tmp/\xC3\xA9t\xC3\xA9"), "/tmp/\xC3\xA9t\xC3\xA9");
  // A command cannot name a path that is not text; a message shows it with U+FFFD.
  EXPECT_EQ(path_for_command("/tmp/a\xFF\xFE/b\xC3"), std::nullopt);
  EXPECT_EQ(display_path("/tmp/a\xFF\xFE/b\xC3"), "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD/b\xEF\xBF\xBD");
  EXPECT_EQ(export_file_name(4120, 0), "brisel-page-4120-0.csv");
}

TEST_F(TransferTest, SystemExportFilesReadWholeValidFilesOnly) {
  auto reader = make_system_export_files();
  const auto path = tmp.path() / "r.csv";
  EXPECT_EQ(reader->read_text(path), std::nullopt);
  EXPECT_EQ(reader->size_of(path), std::nullopt);
  write_file(path.string(), "");
  EXPECT_EQ(reader->read_text(path), std::string());
  EXPECT_EQ(reader->size_of(path), 0u);
  const std::string big = std::string(100000, 'x') + "\xC3\xA9";
  write_file(path.string(), big);
  EXPECT_EQ(reader->read_text(path), big);
  EXPECT_EQ(reader->size_of(path), big.size());
  write_file(path.string(), "abc\xC3");
  EXPECT_EQ(reader->read_text(path), std::nullopt);
  EXPECT_EQ(reader->read_text(tmp.path()), std::nullopt);  // a directory
  EXPECT_EQ(reader->size_of(tmp.path()), std::nullopt);
}

TEST_F(TransferTest, SystemExportFilesDoNotWaitForAFifosWriter) {
  const auto fifo = tmp.path() / "brisel-page-fifo.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return make_system_export_files()->read_text(fifo); });
  // A generous bound: the read either returns at once or waits for a writer for ever.
  if (read.wait_for(30s) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // releases the blocked reader
    read.wait();
    ::close(writer);
    FAIL() << "reading a FIFO waited for a writer";
  }
  EXPECT_EQ(read.get(), std::nullopt);
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace brisel::testing

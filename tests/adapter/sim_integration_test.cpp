// The adapter over the real client library and a real local socket to analyser-sim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "core/adapter.h"
#include "core/loader.h"
#include "support/test_support.h"

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;

// Looks only at the top level of the directory and matches the start of names of the form
// brisel-page-4120-0.csv. TearDown compares the result with an empty list, so one leftover name
// both fails the test and shows up in its message.
std::vector<std::string> export_files_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("brisel-page-")) names.push_back(name);
  }
  return names;
}

// Polls every 20 ms until the file has some content. A true result means the first bytes are
// there, not that the writer has finished, so callers must not go on to check the whole content.
bool appears_within(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    // On failure file_size returns the largest value of its type, which is also greater than zero.
    // Without the check of ec, a file that does not exist yet would count as written.
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Takes both strings by value so that they can be lowered in place. An empty text is found in
// every cell.
bool contains_ignoring_ascii_case(std::string cell, std::string text) {
  for (auto* s : {&cell, &text}) {
    // Passing a negative char to tolower is undefined, so bytes above 0x7F have to go through
    // unsigned char first.
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return cell.find(text) != std::string::npos;
}

// Gives each test its own temporary directory, generated capture, simulator process and adapter. A
// test body must call start or start_with_capture before it uses the adapter, which is null until
// then.
class SimAdapterTest : public ::testing::Test {
 protected:
  // Large enough for the first page to come back full and for offset 500 to leave a short page of
  // 200 rows.
  static constexpr std::uint64_t ROWS = 700;

  void SetUp() override {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    // The client library puts its socket and key files under TMPDIR: ours alone.
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    capture = tmp.path() / "generated.cap";
    // Runs to its end before the test body, so the capture is complete when a test opens it. If
    // this fails, the body is skipped but TearDown still runs.
    const auto generated =
        run_process({sim_path().string(), "--generate-capture", capture.string(), "--rows", std::to_string(ROWS)});
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
  }

  void TearDown() override {
    // The adapter goes first, while the simulator is still up and before the directory is searched
    // for leftovers.
    adapter.reset();
    // Holds for every test of the fixture, failed exports included. The tests named LeavesNothing
    // rely on this check and make none of their own.
    EXPECT_EQ(export_files_in(tmp.path()), std::vector<std::string>{});
    // An empty optional means the variable was not set at all, which differs from set to an empty
    // string, so it is unset again.
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Starts the stand-in with `args` on top of quick capture phases, and connects.
  void start(std::vector<std::string> args = {}, std::uint64_t timeout_seconds = 30) {
    for (const char* arg : {"--quiet", "--trigger-ms", "100", "--capture-ms", "200", "--analysis-ms", "100"}) {
      args.emplace_back(arg);
    }
    // The simulator must be running before the session is opened. An ASSERT here only returns from
    // start, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(sim.start(tmp.path(), args)) << sim.error();
    const auto library = ClientLibrary::load(library_path().string());
    ASSERT_TRUE(library) << library.error().message();
    auto session = Session::open(*library, 0, SessionConfig::with_timeout_seconds(timeout_seconds));
    ASSERT_TRUE(session) << session.error().message();
    adapter = std::make_unique<Adapter>(std::move(*session), make_system_export_files());
  }

  // Puts the capture in front of the caller's options, and start then adds its own behind them:
  // --open, the path, --export-rate 40000, --quiet and so on.
  void start_with_capture(std::vector<std::string> args = {}, std::uint64_t timeout_seconds = 30) {
    args.insert(args.begin(), {"--open", capture.string()});
    start(std::move(args), timeout_seconds);
  }

  // Members are destroyed in reverse order: the adapter, then the simulator, then this directory.
  // Keep it declared first so that it outlives the process working in it.
  TempDir tmp;
  std::filesystem::path capture;
  SimProcess sim;
  std::unique_ptr<Adapter> adapter;

 private:
  std::optional<std::string> old_tmpdir_;
};

TEST_F(SimAdapterTest, CaptureCycle) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto id = adapter->identity();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(adapter->list_devices().value(), std::vector<std::string>{*id});

  ASSERT_TRUE(adapter->open_capture(capture.string()));
  ASSERT_TRUE(adapter->start_capture());
  const auto waited = adapter->wait_for_capture(30s);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(waited->settled);
  EXPECT_TRUE(waited->status.ready);
  EXPECT_GE(waited->polls, 2u);  // the capture takes a few hundred milliseconds

  ASSERT_TRUE(adapter->start_capture());
  const auto stopped = adapter->stop_capture();
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The second run is cut short by stop_capture, so it is waited for until settled before the
  // status is read and the capture closed.
  ASSERT_TRUE(adapter->wait_for_capture(30s).value().settled);
  const auto status = adapter->capture_status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->ready);
  EXPECT_FALSE(status->state.empty());
  ASSERT_TRUE(adapter->close_capture(true));
}

TEST_F(SimAdapterTest, MissingCaptureFileIsRefusedByTheApplication) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto opened = adapter->open_capture((tmp.path() / "no such.cap").string());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<err::Command>()) << opened.error().message();
}

TEST_F(SimAdapterTest, WaveformImageIsWritten) {
  ASSERT_NO_FATAL_FAILURE(start_with_capture());
  const auto image = tmp.path() / "wave area.png";
  ASSERT_TRUE(adapter->export_waveform_image(image.string()));
  // The export call may return before the image is on disk, hence the wait.
  EXPECT_TRUE(appears_within(image, 10s));
  EXPECT_TRUE(adapter->export_waveform_image((tmp.path() / "noext").string()).error().is<err::MissingFileExtension>());
}

TEST_F(SimAdapterTest, DecodeReportPagesFiltersAndMarkers) {
  ASSERT_NO_FATAL_FAILURE(start_with_capture());
  const auto first = adapter->query_transactions({.source = ReportSource::La});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->source, ReportSource::La);
  EXPECT_EQ(first->total_rows, ROWS);
  EXPECT_EQ(first->rows.size(), MAX_PAGE_ROWS);
  EXPECT_EQ(first->unreadable_rows, 0u);
  EXPECT_FALSE(first->filtered);
  ASSERT_FALSE(first->headers.empty());
  // A limit of 0 does not mean no rows: the page runs to the end of the report here, 700 - 500 =
  // 200 rows.
  const auto second = adapter->query_transactions({.offset = 500, .limit = 0});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->rows.size(), ROWS - 500);

  // An empty text matches every row; dropping markers leaves the rest.
  const auto all = adapter->query_transactions({.filters = {{std::nullopt, ""}}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total_matched, ROWS);
  const auto transactions = adapter->query_transactions({.transactions_only = true});
  ASSERT_TRUE(transactions);
  EXPECT_GT(transactions->marker_rows, 0u);
  EXPECT_EQ(transactions->total_matched, ROWS - transactions->marker_rows);

  // Filter on a value taken from the report itself, in another letter case.
  const std::string column = first->headers.back();
  // Column and value both come from the last header, so the filter is sure to match at least this
  // row, whatever the capture holds.
  std::string value = first->rows.at(3).at(first->headers.size() - 1);
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto matched = adapter->query_transactions({.limit = 500, .filters = {{column, value}}});
  ASSERT_TRUE(matched) << matched.error().message();
  EXPECT_GE(matched->total_matched, 1u);
  for (const auto& row : matched->rows)
    EXPECT_TRUE(contains_ignoring_ascii_case(row.at(first->headers.size() - 1), value));

  const auto unknown = adapter->query_transactions({.filters = {{"No Such Column", "x"}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().as<err::UnknownColumn>()->available, first->headers);
}

TEST_F(SimAdapterTest, ExerciserRangeAgreesWithTheWholeReport) {
  ASSERT_NO_FATAL_FAILURE(start_with_capture());
  const auto range = adapter->query_transactions({.offset = 10, .limit = 5, .source = ReportSource::Exerciser});
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_EQ(range->source, ReportSource::Exerciser);
  EXPECT_FALSE(range->filtered);
  // The empty filter matches every row, yet makes the adapter filter the whole report instead of
  // asking for a range. Both ways must give the same five rows, 10 to 14.
  const auto whole = adapter->query_transactions(
      {.offset = 10, .limit = 5, .filters = {{std::nullopt, ""}}, .source = ReportSource::Exerciser});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(range->headers, whole->headers);
  EXPECT_EQ(range->rows, whole->rows);
  EXPECT_EQ(range->rows.size(), 5u);
}

// Paging through the exerciser report by its range export, as the application writes ranges
// (the last row left out) and ideally: every row once, in order, as the whole report has them.
class SimExerciserPages : public SimAdapterTest,
                          public ::testing::WithParamInterface<std::tuple<bool, std::uint64_t>> {};

// With a limit of 99 the offsets run 0, 99, up to 693, and the last page holds 700 - 693 = 7 rows.
// With 7 there are 100 full pages.
TEST_P(SimExerciserPages, SteppingByTheLimitReadsEveryRowOnce) {
  const auto [keeps_last, limit] = GetParam();
  std::vector<std::string> args;
  if (keeps_last) args.push_back("--px-range-keeps-last");
  ASSERT_NO_FATAL_FAILURE(start_with_capture(args));
  std::vector<std::vector<std::string>> whole;
  // The reference copy is read through the filtering path. No limit is given, so the step has to
  // equal the default page size, or rows would be skipped or repeated.
  for (std::uint64_t offset = 0; offset < ROWS; offset += MAX_PAGE_ROWS) {
    const auto scan = adapter->query_transactions(
        {.offset = offset, .filters = {{std::nullopt, ""}}, .source = ReportSource::Exerciser});
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(scan->total_matched, ROWS);
    whole.insert(whole.end(), scan->rows.begin(), scan->rows.end());
  }
  std::vector<std::vector<std::string>> paged;
  for (std::uint64_t offset = 0; offset < ROWS; offset += limit) {
    const auto page =
        adapter->query_transactions({.offset = offset, .limit = limit, .source = ReportSource::Exerciser});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->rows.size(), std::min(limit, ROWS - offset)) << "offset " << offset;
    paged.insert(paged.end(), page->rows.begin(), page->rows.end());
  }
  EXPECT_EQ(whole.size(), ROWS);
  // Compares content and order, so a row lost at one page boundary and another repeated elsewhere
  // cannot cancel out as they would in a count.
  EXPECT_EQ(paged, whole);
}

// Crosses both range behaviours with four limits, giving eight tests with names such as
// KeepsLast_Limit99.
INSTANTIATE_TEST_SUITE_P(Ranges, SimExerciserPages,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(7, 99, 350, 500)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "KeepsLast" : "DropsLast") + "_Limit" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(SimAdapterTest, ExportsBothReportsWithEachLayout) {
  ASSERT_NO_FATAL_FAILURE(start_with_capture());
  const std::vector<ExportRequest> la_requests = {
      {.path = (tmp.path() / "la.csv").string(), .source = ReportSource::La},
      {.path = (tmp.path() / "la-nots.txt").string(), .source = ReportSource::La, .include_timestamp = false},
      {.path = (tmp.path() / "la-sec.csv").string(), .source = ReportSource::La, .timestamp_in_seconds = true},
      {.path = (tmp.path() / "la-nohead.csv").string(), .source = ReportSource::La, .include_header = false},
      {.path = (tmp.path() / "px.csv").string(), .source = ReportSource::Exerciser},
  };
  for (const auto& request : la_requests) {
    const auto outcome = adapter->export_report(request);
    ASSERT_TRUE(outcome) << request.path << ": " << outcome.error().message();
    // The header line is not counted, so the number is the same with and without it.
    EXPECT_EQ(outcome->rows, ROWS);
    EXPECT_EQ(outcome->path, request.path);
    EXPECT_TRUE(appears_within(request.path, 10s)) << request.path;
  }
  const auto refused = adapter->export_report(
      {.path = (tmp.path() / "px.txt").string(), .source = ReportSource::Exerciser, .include_header = false});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<err::Unsupported>());
  // The refusal must come before anything is written to the requested path.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "px.txt"));
}

TEST_F(SimAdapterTest, SlowExportIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(start_with_capture({"--export-rate", "40000"}));
  const auto page = adapter->query_transactions({.transactions_only = true, .source = ReportSource::La});
  ASSERT_TRUE(page) << page.error().message();
  // A file read too early would give itself away: 300 rows with 3 markers would match 297, not 700
  // - 3 = 697.
  EXPECT_EQ(page->total_matched, ROWS - page->marker_rows);
}

TEST_F(SimAdapterTest, ExportThatNeverFinishesFailsAndLeavesNothing) {
  // The one-second timeout keeps the test short, since this export can only end at the deadline.
  ASSERT_NO_FATAL_FAILURE(start_with_capture({"--export-never-finish"}, 1));
  const auto page = adapter->query_transactions({.source = ReportSource::La});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "could not make sense of an export file the application never finished writing");
}

TEST_F(SimAdapterTest, ExportThatIsNotUtf8FailsAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_with_capture({"--export-invalid-utf8"}, 1));
  const auto page = adapter->query_transactions({.filters = {{std::nullopt, "x"}}});
  ASSERT_FALSE(page);
  // The bad bytes must surface as an error, not as a page on which the filter happens to match
  // nothing.
  EXPECT_TRUE(page.error().is<err::UnexpectedReply>());
}

}  // namespace
}  // namespace brisel::testing

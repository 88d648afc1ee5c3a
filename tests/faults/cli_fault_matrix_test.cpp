// Fault matrix for the brisel program: each row makes analyser-sim (or the installation)
// misbehave, checks the exact error printed, that the next command works, and that no
// temporary export file is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_env.h"

namespace brisel::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessResult;

const std::string IDENTITY = "Corva,KR40 Protocol Analyzer (analyser-sim),SIM-000001,2.0.0";
constexpr std::uint64_t REPORT_ROWS = 2000;

class CliFaults : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(env.leftover_pages().empty()) << "temporary export files left behind"; }

  void start(const std::vector<std::string>& args = {}) { ASSERT_TRUE(env.start_sim(args)) << env.sim().error(); }

  static void expect_error(const ProcessResult& r, const std::string& stderr_text) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, stderr_text);
  }

  // The next command on a fresh connection is served normally.
  void expect_next_works() {
    const ProcessResult r = env.brisel({"idn"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, IDENTITY + "\n");
  }

  // Runs brisel while `disturb` acts on the stand-in from another thread after `after`.
  template <class Disturb>
  ProcessResult run_while(const std::vector<std::string>& args, std::chrono::milliseconds after, Disturb disturb) {
    auto run = std::async(std::launch::async, [&] { return env.brisel(args, 90s); });
    std::this_thread::sleep_for(after);
    disturb();
    return run.get();
  }

  // Runs brisel and, once the stand-in's log shows `logged`, lets `disturb` act on it.
  template <class Disturb>
  ProcessResult run_once_logged(const std::vector<std::string>& args, const std::string& logged, Disturb disturb) {
    const std::size_t logged_before = env.sim().log_text().size();
    auto run = std::async(std::launch::async, [&] { return env.brisel(args, 90s); });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (env.sim().log_text().find(logged, logged_before) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    disturb();
    return run.get();
  }

  FaultEnv env;
};

// --- the installation ---------------------------------------------------------------------

TEST_F(CliFaults, MissingLibraryNamesThePathAndTheLoaderError) {
  start();
  const std::string path = (env.tmp() / "nowhere" / "libBrisel64.so").string();
  expect_error(env.brisel({"--library", path, "idn"}),
               "Error: could not load the Brisel client library\n\nCaused by:\n    0: could not load the Brisel client "
               "library from " +
                   path + ": " + path +
                   ": cannot open shared object file: No such file or directory\n"
                   "    1: " +
                   path + ": cannot open shared object file: No such file or directory\n");
  expect_next_works();
}

TEST_F(CliFaults, LibraryWithoutAnEntryPointNamesTheSymbol) {
  start();
  // The second library's viErrCode is found by the loader only in a library it links.
  const struct {
    std::string path;
    const char* symbol;
  } cases[] = {{BRISEL_MISSING_SYMBOL_LIBRARY, "viGetCommandResult"}, {BRISEL_BORROWED_SYMBOL_LIBRARY, "viErrCode"}};
  for (const auto& c : cases) {
    expect_error(env.brisel({"--library", c.path, "idn"}),
                 "Error: could not load the Brisel client library\n\nCaused by:\n    the Brisel client library at " +
                     c.path + " does not export " + c.symbol + "\n");
  }
  expect_next_works();
}

// --- standard output ------------------------------------------------------------------------

struct OutputRow {
  const char* name;
  /// Where the shell points brisel's standard output.
  const char* redirect;
  std::vector<std::string> args;
  const char* reason;
};

class CliOutputFaults : public CliFaults, public ::testing::WithParamInterface<OutputRow> {};

// A result that never reached standard output is a failure, reported as one; the remarks of
// a result that was not written are not printed either.
TEST_P(CliOutputFaults, UnwrittenOutputFailsTheRun) {
  const fs::path capture = generated_capture(10);
  ASSERT_FALSE(capture.empty());
  start({"--open", capture.string()});
  std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + GetParam().redirect,
                                (testing::bin_dir() / "brisel").string()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  testing::ProcessOptions options;
  options.env = {{"TMPDIR", env.tmp().string()}, {"BRISEL_LIBRARY", testing::library_path().string()}};
  options.timeout = 60s;
  expect_error(testing::run_process(argv, options),
               std::string("Error: could not write to standard output\n\nCaused by:\n    ") + GetParam().reason + "\n");
  expect_next_works();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CliOutputFaults,
    ::testing::Values(
        OutputRow{"idn_full", ">/dev/full", {"idn"}, "No space left on device"},
        OutputRow{"transactions_full", ">/dev/full", {"transactions", "--source", "la"}, "No space left on device"},
        OutputRow{"help_full", ">/dev/full", {"--help"}, "No space left on device"},
        OutputRow{"idn_closed", ">&-", {"idn"}, "Bad file descriptor"},
        OutputRow{"status_closed", ">&-", {"capture-status"}, "Bad file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the wire -----------------------------------------------------------------------------

struct WireRow {
  const char* name;
  std::vector<std::string> sim_args;
};

class CliWireFaults : public CliFaults, public ::testing::WithParamInterface<WireRow> {};

TEST_P(CliWireFaults, RepliesArriveWhole) {
  std::vector<std::string> args = GetParam().sim_args;
  args.insert(args.end(), {"--identity", "Corva,Zähler 日本 😀,SIM-42,2.0.0"});
  start(args);
  for (int i = 0; i < 3; ++i) {
    const ProcessResult r = env.brisel({"idn"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Corva,Zähler 日本 😀,SIM-42,2.0.0\n");
  }
  const ProcessResult status = env.brisel({"capture-status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("state\t")) << status.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, CliWireFaults,
                         ::testing::Values(WireRow{"garbage", {"--fault-garbage", "37"}},
                                           WireRow{"large_garbage", {"--fault-garbage", "70000"}},
                                           WireRow{"megabyte_of_garbage", {"--fault-garbage", "1048576"}},
                                           WireRow{"byte_counted", {"--fault-byte-counted"}},
                                           WireRow{"byte_counted_with_garbage",
                                                   {"--fault-byte-counted", "--fault-garbage", "5"}},
                                           WireRow{"data_frames", {"--fault-data-frames"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The time limit holds for every application type, also for hz3k, whose library waits for the
// answer inside the write: the harness gives up long before that wait's old bound of 30s.
TEST_F(CliFaults, NeverAnsweredCommandTimesOutAndTheNextOneWorks) {
  for (const char* app_type : {"kr", "hz3k"}) {
    SCOPED_TRACE(app_type);
    start({"--app-type", app_type, "--fault-never-answer", "*IDN?"});
    expect_error(env.brisel({"--app-type", app_type, "--timeout", "2", "idn"}, 20s),
                 "Error: command did not finish within 2s\n");
    const ProcessResult r = env.brisel({"--app-type", app_type, "--timeout", "5", "raw", "*STB?"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    env.sim().stop();
  }
}

TEST_F(CliFaults, BusyStormFailsEachTimeThenClears) {
  start({"--fault-busy", "*IDN?=5"});
  for (int i = 0; i < 5; ++i) expect_error(env.brisel({"idn"}), "Error: the application is busy; retry the command\n");
  expect_next_works();
}

TEST_F(CliFaults, PageLimitAsksToCloseAPageFirst) {
  const fs::path capture = generated_capture(10);
  ASSERT_FALSE(capture.empty());
  start({"--max-pages", "1", "--open", capture.string()});
  expect_error(env.brisel({"open", capture.string()}),
               "Error: the application is holding its maximum number of pages; close one first\n");
  EXPECT_EQ(env.brisel({"close"}).exit_code, 0);
  const ProcessResult r = env.brisel({"open", capture.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// --- exports ------------------------------------------------------------------------------

TEST_F(CliFaults, ReportGrowingWhileReadIsReadWhole) {
  const fs::path capture = generated_capture(REPORT_ROWS);
  ASSERT_FALSE(capture.empty());
  const std::vector<std::string> query{"transactions", "--source", "la", "--filter", "x", "--offset", "1900"};
  start({"--open", capture.string()});
  const ProcessResult whole = env.brisel(query);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_NE(whole.err.find(std::to_string(REPORT_ROWS) + " scanned"), std::string::npos) << whole.err;
  env.sim().stop();
  // Slow enough that the file is seen growing over many polls.
  start({"--open", capture.string(), "--export-rate", "200000"});
  const ProcessResult growing = env.brisel(query);
  EXPECT_EQ(growing.exit_code, 0) << growing.err;
  EXPECT_EQ(growing.out, whole.out);
  EXPECT_EQ(growing.err, whole.err);
}

struct ExportRow {
  const char* name;
  const char* sim_flag;
};

class CliExportFaults : public CliFaults, public ::testing::WithParamInterface<ExportRow> {};

TEST_P(CliExportFaults, UnreadableExportIsReportedAndRemoved) {
  const fs::path capture = generated_capture(10);
  ASSERT_FALSE(capture.empty());
  start({"--open", capture.string(), GetParam().sim_flag});
  expect_error(env.brisel({"--timeout", "2", "transactions", "--source", "la", "--filter", "x"}),
               "Error: could not make sense of an export file the application never finished writing\n"
               "# the application did not finish writing the export file within 2s; raise --timeout\n");
  expect_next_works();
}

INSTANTIATE_TEST_SUITE_P(Rows, CliExportFaults,
                         ::testing::Values(ExportRow{"never_finished", "--export-never-finish"},
                                           ExportRow{"not_utf8", "--export-invalid-utf8"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows that do not follow the grammar are not an error, but the user is told they are missing.
TEST_F(CliFaults, ExportNotInTheGrammarIsReportedAsUnreadableLines) {
  const fs::path capture = generated_capture(10);
  ASSERT_FALSE(capture.empty());
  const std::vector<std::string> query{"transactions", "--source", "la"};
  start({"--open", capture.string()});
  const ProcessResult readable = env.brisel(query);
  ASSERT_EQ(readable.exit_code, 0) << readable.err;
  const std::string header_line = readable.out.substr(0, readable.out.find('\n') + 1);
  env.sim().stop();

  start({"--open", capture.string(), "--export-garbled"});
  const ProcessResult garbled = env.brisel(query);
  EXPECT_EQ(garbled.exit_code, 0) << garbled.err;
  EXPECT_EQ(garbled.out, header_line);
  EXPECT_EQ(garbled.err,
            "# no rows at offset 0 of 10 from the logic analyzer report\n"
            "# 10 lines of the export could not be read and are left out\n");
  expect_next_works();
}

// --- the stand-in dies ----------------------------------------------------------------------

// The pending command fails as soon as the connection is lost: far within its own time limit,
// which the run would otherwise wait out (the harness gives up on it long before).
TEST_F(CliFaults, StandInKilledDuringACommand) {
  for (const char* app_type : {"kr", "hz3k"}) {
    SCOPED_TRACE(app_type);
    start({"--app-type", app_type, "--fault-never-answer", "*IDN?"});
    const ProcessResult r = run_once_logged({"--app-type", app_type, "--timeout", "300", "idn"},
                                            "leaving *IDN? unanswered", [&] { env.kill_sim(); });
    expect_error(r, "Error: command failed: ConnectionLost\n");
    start({"--app-type", app_type});
    const ProcessResult next = env.brisel({"--app-type", app_type, "idn"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    env.sim().stop();
  }
}

TEST_F(CliFaults, StandInKilledDuringAnExport) {
  const fs::path capture = generated_capture(REPORT_ROWS);
  ASSERT_FALSE(capture.empty());
  start({"--open", capture.string(), "--export-rate", "2000"});
  const ProcessResult r =
      run_while({"--timeout", "20", "transactions", "--source", "la", "--filter", "x"}, 1s, [&] { env.kill_sim(); });
  expect_error(r, "Error: could not make sense of an export file the application never finished writing\n");
  start();
  expect_next_works();
}

TEST_F(CliFaults, StandInKilledDuringAWait) {
  const fs::path capture = generated_capture(10);
  ASSERT_FALSE(capture.empty());
  start({"--open", capture.string(), "--trigger-ms", "600000"});
  ASSERT_EQ(env.brisel({"start-capture"}).exit_code, 0);
  const ProcessResult r =
      run_while({"--timeout", "3", "wait-capture", "--timeout", "60"}, 1500ms, [&] { env.kill_sim(); });
  // Between two polls the next one finds the connection gone; in the middle of one, that
  // poll loses its connection. Which of the two depends only on the moment of death.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err == "Error: command failed: ConnectionNotValid\n" ||
              r.err == "Error: command failed: ConnectionLost\n")
      << r.err;
  start();
  expect_next_works();
}

}  // namespace
}  // namespace brisel::faults

// analyser-sim as a program: start-up, presence, clean shutdown, stale leftovers, generator.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <QSharedMemory>
#include <QString>

#include "core/report.h"
#include "sim/capture.h"
#include "support/test_support.h"

namespace brisel::sim {
namespace {

using brisel::testing::ProcessOptions;
using brisel::testing::run_process;
using brisel::testing::samples_dir;
using brisel::testing::sim_path;
using brisel::testing::SimProcess;
using brisel::testing::TempDir;

// Whether a presence segment of this name exists under `dir`, checked the way the client
// library checks it: creating one fails exactly when it does.
bool presence_held(const std::filesystem::path& dir, const char* name) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv(), which may invalidate the pointer from getenv(). Afterwards old is only
  // tested for null, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  bool held;
  {
    // The inner scope destroys the probe before TMPDIR is restored. A probe that did create the
    // segment detaches there, and as its only user takes the segment with it, so asking does not
    // leave the name held.
    QSharedMemory probe(QString::fromLatin1(name));
    held = !probe.create(1, QSharedMemory::ReadOnly);
  }
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  return held;
}

brisel::testing::ProcessResult run_sim(const TempDir& tmp, std::vector<std::string> args) {
  args.insert(args.begin(), sim_path().string());
  ProcessOptions options;
  // Must be the directory given to SimProcess::start() when both are to compete for one name, as
  // the socket and the presence key live there.
  options.env["TMPDIR"] = tmp.path().string();
  options.timeout = std::chrono::seconds(60);
  return run_process(args, options);
}

TEST(SimProcessTest, StartsListeningAndStopsCleanlyOnSigterm) {
  TempDir tmp;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet"})) << sim.error();
  EXPECT_EQ(sim.server_name(), "Corva_KR40");
  EXPECT_GT(sim.pid(), 0);
  // The socket file and the presence segment are separate traces of a running instance, so each is
  // checked both while it runs and after it stops.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "Corva_KR40"));
  EXPECT_TRUE(presence_held(tmp.path(), "Corva_KR40"));
  // A name nobody holds must read as free; otherwise the probe could be failing for every name and
  // the check above would prove nothing.
  EXPECT_FALSE(presence_held(tmp.path(), "Corva_DMX"));
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_FALSE(sim.running());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Corva_KR40"));
  EXPECT_FALSE(presence_held(tmp.path(), "Corva_KR40"));
}

TEST(SimProcessTest, SigintEndsItCleanlyToo) {
  TempDir tmp;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--app-type", "hz3k"})) << sim.error();
  EXPECT_EQ(sim.server_name(), "Corva_HZ90");
  // Sent directly, because the exit has to come from SIGINT; stop() then collects the exit code.
  ASSERT_EQ(::kill(sim.pid(), SIGINT), 0);
  EXPECT_EQ(sim.stop(), 0);  // SIGTERM to an exiting process changes nothing
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Corva_HZ90"));
  EXPECT_FALSE(presence_held(tmp.path(), "Corva_HZ90"));
  // The closing message shows that the process went through its normal shutdown and was not simply
  // ended by the signal.
  EXPECT_NE(sim.log_text().find("stopped"), std::string::npos);
}

TEST(SimProcessTest, ServerNamesFollowTheApplicationType) {
  // The hz2k type gives Corva_KR40, the same name the other tests get without --app-type.
  const std::pair<const char*, const char*> cases[] = {
      {"dmx", "Corva_DMX"}, {"gsl", "Corva_GSL"}, {"rjm", "Corva_RJM"}, {"qv", "Corva_QV70"}, {"hz2k", "Corva_KR40"}};
  TempDir tmp;
  for (const auto& [type, name] : cases) {
    SimProcess sim;
    ASSERT_TRUE(sim.start(tmp.path(), {"--app-type", type, "--quiet"})) << sim.error();
    EXPECT_EQ(sim.server_name(), name);
    // The directory is shared by all rounds, so each instance is stopped before the next one
    // starts.
    EXPECT_EQ(sim.stop(), 0);
  }
}

TEST(SimProcessTest, KilledInstanceLeavesNothingThatStopsTheNextOne) {
  TempDir tmp;
  SimProcess first;
  ASSERT_TRUE(first.start(tmp.path(), {"--quiet"})) << first.error();
  // Unlike stop(), this gives the process no chance to clean up, as the socket file left behind
  // shows.
  first.kill();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "Corva_KR40"));  // the stale socket file

  SimProcess second;
  // Starting has to work around both leftovers, the socket file and whatever remains of the
  // presence segment.
  ASSERT_TRUE(second.start(tmp.path(), {"--quiet"})) << second.error();
  EXPECT_TRUE(presence_held(tmp.path(), "Corva_KR40"));
  EXPECT_EQ(second.stop(), 0);
  // If the second instance had merely lived beside an old segment, the name would still be held
  // after its clean stop.
  EXPECT_FALSE(presence_held(tmp.path(), "Corva_KR40"));
}

TEST(SimProcessTest, SecondLiveInstanceOfTheSameNameIsRefused) {
  TempDir tmp;
  SimProcess first;
  ASSERT_TRUE(first.start(tmp.path(), {"--quiet"})) << first.error();
  // run_sim() waits for the exit, so the second instance has to give up by itself; one that went
  // on serving would run into the 60 s limit.
  const auto second = run_sim(tmp, {"--quiet"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another application already runs as Corva_KR40"), std::string::npos) << second.err;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "Corva_KR40"));  // the first one's socket is untouched
  // The first instance must still be alive and able to shut down normally after the refused
  // attempt.
  EXPECT_EQ(first.stop(), 0);
}

TEST(SimProcessTest, PresenceOnlyHoldsTheSegmentWithoutAServer) {
  TempDir tmp;
  SimProcess sim;
  // The state a client meets when the application seems to be there but nothing listens: the name
  // is taken, yet no socket exists.
  ASSERT_TRUE(sim.start(tmp.path(), {"--presence-only"})) << sim.error();
  EXPECT_TRUE(presence_held(tmp.path(), "Corva_KR40"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Corva_KR40"));
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProcessTest, RefusesToStartWithAnUnreadableCapture) {
  TempDir tmp;
  const auto missing = run_sim(tmp, {"--open", (tmp.path() / "none.json").string()});
  EXPECT_EQ(missing.exit_code, 1);
  // The error is matched by its name on stderr, so the message has to keep that word.
  EXPECT_NE(missing.err.find("InputFileDirInvalid"), std::string::npos) << missing.err;

  const auto usage = run_sim(tmp, {"--no-such-option"});
  EXPECT_NE(usage.exit_code, 0);
  // The option expects command=count, as in *STB?=2; without the count it must be refused at
  // start-up, not ignored.
  const auto bad_fault = run_sim(tmp, {"--fault-busy", "*STB?"});
  EXPECT_NE(bad_fault.exit_code, 0);
}

TEST(SimProcessTest, StartsWithSamplesOpen) {
  TempDir tmp;
  SimProcess sim;
  // The option may be repeated, and each file becomes a page of its own: two files, two pages in
  // the log.
  ASSERT_TRUE(sim.start(tmp.path(), {"--open", (samples_dir() / "i2c-sensor-bus.capture.json").string(), "--open",
                                     (samples_dir() / "exerciser-link.capture.json").string()}))
      << sim.error();
  EXPECT_NE(sim.log_text().find("2 page(s) open"), std::string::npos) << sim.log_text();
}

TEST(SimProcessTest, HelpListsEveryOption) {
  TempDir tmp;
  // The list below is written by hand, so a new option has to be added to it. EXPECT in the loop
  // reports each missing option, not just the first.
  const auto help = run_sim(tmp, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--app-type",
                             "--open",
                             "--max-pages",
                             "--identity",
                             "--presence-only",
                             "--quiet",
                             "--trigger-ms",
                             "--capture-ms",
                             "--analysis-ms",
                             "--export-rate",
                             "--export-never-finish",
                             "--export-invalid-utf8",
                             "--px-range-drops-last",
                             "--px-range-keeps-last",
                             "--fault-delay-ms",
                             "--fault-delay",
                             "--fault-busy",
                             "--fault-never-answer",
                             "--fault-drop-on",
                             "--fault-garbage",
                             "--fault-byte-counted",
                             "--fault-data-frames",
                             "--generate-capture",
                             "--rows"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(SimProcessTest, GeneratesLargeCaptures) {
  TempDir tmp;
  const auto path = tmp.path() / "big.json";
  const auto gen = run_sim(tmp, {"--generate-capture", path.string(), "--rows", "200001"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  // Read back with the simulator's own loader, so the generated file must be valid input and not
  // just have the right size.
  const auto loaded = load_capture(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->decode_report->rows.size(), 200001u);
  EXPECT_EQ(loaded->px_report->rows.size(), 200001u);
  size_t markers = 0;
  // The column is looked up once from the headers, since it is the same for all 200001 rows.
  const auto ts = timestamp_column(loaded->px_report->headers);
  for (const auto& row : loaded->px_report->rows) markers += is_marker_row(row, ts);
  // Markers count among the 200001 rows and do not come on top of them: 1000 of them is about one
  // row in 200.
  EXPECT_EQ(markers, 1000u);

  // The directory "no" does not exist, so the output file cannot be created, and the generator
  // must report that by its exit code.
  const auto unwritable = run_sim(tmp, {"--generate-capture", (tmp.path() / "no" / "dir.json").string()});
  EXPECT_EQ(unwritable.exit_code, 1);
}

}  // namespace
}  // namespace brisel::sim

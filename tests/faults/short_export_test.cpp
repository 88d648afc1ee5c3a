// Exports that come short, through the real programs: a writer that stops part-way (a disk
// that filled), one that crawls, and one that pauses mid-file. A file that never holds the
// report is an error, never a page; a paused one is waited for and gives the page that an
// undisturbed stand-in gives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "faults/fault_env.h"
#include "support/mcp_process.h"

namespace brisel::faults {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::McpProcess;
using testing::ProcessResult;

// Each report of this capture exports to over 200 KB; the faults strike after 400 bytes, a
// few rows in, so even a range of a few rows is cut.
constexpr std::uint64_t REPORT_ROWS = 3000;
const std::vector<std::string> FULL_DISK = {"--export-stop-after", "400"};
const std::vector<std::string> CRAWL = {"--export-rate", "5"};
// The pause outlasts the core's quiet period, so the row count is asked while it lasts.
const std::vector<std::string> PAUSE = {"--export-pause-at", "400", "--export-pause-ms", "1500"};
// Far longer than the one-second timeout the runs with it are given.
const std::vector<std::string> LONG_PAUSE = {"--export-pause-at", "400", "--export-pause-ms", "60000"};
const std::string NEVER_FINISHED = "could not make sense of an export file the application never finished writing";

const std::vector<std::string> FILTERED = {"transactions", "--source", "la", "--filter", "Write", "--limit", "3"};
const std::vector<std::string> NEAR_THE_END = {"transactions", "--source", "la", "--offset", "2990", "--limit", "5"};
const std::vector<std::string> EXERCISER_PAGE = {"transactions", "--source", "exerciser", "--offset", "3",
                                                 "--limit",      "5"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class ShortExports : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = generated_capture(REPORT_ROWS).string();
    ASSERT_FALSE(capture_.empty());
  }
  void TearDown() override { EXPECT_TRUE(env.leftover_pages().empty()) << "temporary export files left behind"; }

  // (Re)starts the stand-in with the capture open and these export faults.
  void start(const std::vector<std::string>& faults) {
    env.sim().stop();
    ASSERT_TRUE(env.start_sim(with({"--open", capture_}, faults))) << env.sim().error();
  }

  FaultEnv env;
  std::string capture_;
};

struct CliCase {
  const char* name;
  std::vector<std::string> faults;
  std::vector<std::string> args;  // brisel's arguments
  bool completes;                 // the page as without the fault; else the error
};

class CliShortExports : public ShortExports, public ::testing::WithParamInterface<CliCase> {};

TEST_P(CliShortExports, GiveTheWholePageOrTheError) {
  const CliCase& c = GetParam();
  ProcessResult undisturbed;
  if (c.completes) {
    start({});
    undisturbed = env.brisel(c.args);
    ASSERT_EQ(undisturbed.exit_code, 0) << undisturbed.err;
  }
  start(c.faults);
  const ProcessResult r = env.brisel(c.args, 120s);
  EXPECT_FALSE(r.timed_out);
  if (c.completes) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, undisturbed.out);
    EXPECT_EQ(r.err, undisturbed.err);
  } else {
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    // Every such run ran out of its --timeout, the first two arguments, and is told so.
    ASSERT_EQ(c.args[0], "--timeout");
    EXPECT_EQ(r.err, "Error: " + NEVER_FINISHED + "\n# the application did not finish writing the export file within " +
                         c.args[1] + "s; raise --timeout\n");
  }
}

const std::vector<std::string> TWO_SECONDS = {"--timeout", "2"};
const std::vector<std::string> ONE_SECOND = {"--timeout", "1"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Writers, CliShortExports,
    ::testing::Values(
        CliCase{"FullDiskFilteredDecodeReport", FULL_DISK, with(TWO_SECONDS, FILTERED), false},
        CliCase{"FullDiskDecodeReportNearTheEnd", FULL_DISK, with(TWO_SECONDS, NEAR_THE_END), false},
        CliCase{"FullDiskExerciserPage", FULL_DISK, with(TWO_SECONDS, EXERCISER_PAGE), false},
        CliCase{"CrawlingWriter", CRAWL, with(TWO_SECONDS, FILTERED), false},
        CliCase{"PauseFilteredDecodeReport", PAUSE, FILTERED, true},
        CliCase{"PauseDecodeReportNearTheEnd", PAUSE, NEAR_THE_END, true},
        CliCase{"PauseExerciserPage", PAUSE, EXERCISER_PAGE, true},
        CliCase{"PauseBeyondTheTimeout", LONG_PAUSE, with(ONE_SECOND, FILTERED), false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

class McpShortExports : public ShortExports {
 protected:
  std::unique_ptr<McpProcess> serve(const std::vector<std::string>& args) { return env.serve_mcp(args); }
};

const json FILTERED_CALL = {
    {"source", "la"}, {"filters", {{{"column", nullptr}, {"contains", "Write"}}}}, {"limit", 3}};

TEST_F(McpShortExports, AFullDiskIsAnErrorAndAPauseIsWaitedFor) {
  start({});
  const json undisturbed = serve({})->call("query_transactions", FILTERED_CALL, 120s);
  ASSERT_TRUE(undisturbed.contains("result")) << undisturbed.dump();

  start(PAUSE);
  const json paused = serve({})->call("query_transactions", FILTERED_CALL, 120s);
  ASSERT_TRUE(paused.contains("result")) << paused.dump();
  EXPECT_EQ(paused["result"]["structuredContent"], undisturbed["result"]["structuredContent"]);

  start(FULL_DISK);
  const json full = serve({"--timeout", "2"})->call("query_transactions", FILTERED_CALL, 120s);
  ASSERT_TRUE(full.contains("error")) << full.dump();
  EXPECT_EQ(full["error"]["code"], -32603) << full.dump();
  EXPECT_EQ(full["error"]["message"], NEVER_FINISHED) << full.dump();
  EXPECT_EQ(full["error"]["data"]["kind"], "unexpected_reply") << full.dump();
  EXPECT_EQ(full["error"]["data"]["retryable"], false) << full.dump();
  EXPECT_EQ(full["error"]["data"]["waited_ms"], 2000) << full.dump();
  EXPECT_EQ(full["error"]["data"]["reason"],
            "the application did not finish writing the export file within 2s, the server's time limit per command; "
            "brisel-mcp --timeout raises it")
      << full.dump();
}

}  // namespace
}  // namespace brisel::faults

// Checks the process helpers that every end-to-end test relies on.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fstream>
#include <optional>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

TEST(TempDirTest, IsPrivateAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    std::ofstream(kept / "file") << "x";
    std::filesystem::create_directory(kept / "sub");
    std::ofstream(kept / "sub" / "file") << "y";
    const auto perms = std::filesystem::status(kept).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDirTest, RemovesThePresenceSegmentOfAKilledStandIn) {
  std::optional<TempDir> dir(std::in_place);
  SimProcess sim;
  ASSERT_TRUE(sim.start(dir->path(), {"--quiet"})) << sim.error();
  key_t key = -1;
  for (const auto& entry : std::filesystem::directory_iterator(dir->path())) {
    if (entry.path().filename().string().rfind("qipc_sharedmemory_", 0) == 0) key = ::ftok(entry.path().c_str(), 'Q');
  }
  ASSERT_NE(key, -1);
  sim.kill();
  ASSERT_NE(::shmget(key, 0, 0), -1) << "the killed stand-in's segment should outlive it";
  dir.reset();
  EXPECT_EQ(::shmget(key, 0, 0), -1);
}

TEST(RunProcessTest, PassesInputEnvironmentAndExitStatus) {
  ProcessOptions options;
  options.env["BRISEL_PROBE"] = "é,\"x\"";
  options.stdin_text = "line one\nline two\n";
  const auto r = run_process({"sh", "-c", "cat; printf '%s' \"$BRISEL_PROBE\"; echo oops >&2; exit 3"}, options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "line one\nline two\né,\"x\"");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcessTest, LargeInputAndOutputDoNotDeadlock) {
  ProcessOptions options;
  options.stdin_text.assign(1 << 20, 'a');
  const auto r = run_process({"cat"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), size_t{1} << 20);
}

TEST(RunProcessTest, KillsAChildThatOutlivesItsTimeout) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto r = run_process({"sleep", "30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.exited());
}

TEST(RunProcessTest, ReportsAProgramThatCannotStart) {
  const auto r = run_process({"/nonexistent/brisel-no-such-program"});
  EXPECT_TRUE(r.spawn_failed);
  EXPECT_FALSE(r.err.empty());
}

TEST(RunProcessTest, UnsetsAndSetsVariables) {
  ProcessOptions options;
  options.env["TMPDIR"] = "/somewhere";
  options.unset_env = {"HOME"};
  const auto r = run_process({"sh", "-c", "printf '%s|%s' \"$TMPDIR\" \"${HOME-unset}\""}, options);
  EXPECT_EQ(r.out, "/somewhere|unset");
}

TEST(ServerNameTest, KnowsEveryApplicationType) {
  EXPECT_EQ(server_name_for("kr"), "Corva_KR40");
  EXPECT_EQ(server_name_for("hz2k"), "Corva_KR40");
  EXPECT_EQ(server_name_for("hz3k"), "Corva_HZ90");
  EXPECT_EQ(server_name_for("qv"), "Corva_QV70");
  EXPECT_EQ(server_name_for("nope"), "");
}

}  // namespace
}  // namespace brisel::testing

// brisel with a relative TMPDIR against analyser-sim running elsewhere: the export path the
// application gets must not depend on either program's working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

std::vector<std::string> export_files_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("brisel-page-")) names.push_back(name);
  }
  return names;
}

struct RelativeCase {
  const char* name;
  std::vector<std::string> args;
  std::string first_row;  // the start of the first record after the header
};

class RelativeTmpdir : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeTmpdir, ReadsTheReportAndLeavesNoFile) {
  TempDir tmp;
  TempDir sim_dir;  // the stand-in's working directory, where a relative path would land
  SimProcess sim;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(sim_dir.path());  // the stand-in inherits it
  const bool started =
      sim.start(tmp.path(), {"--quiet", "--open", (samples_dir() / "exerciser-link.capture.json").string()});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(started) << sim.error();
  std::vector<std::string> argv{(bin_dir() / "brisel").string(), "--timeout", "10"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  ProcessOptions options;
  // Qt resolves the socket and key files under "." from the working directory too, so
  // brisel finds the stand-in through the same directory.
  options.env = {{"TMPDIR", "."}, {"BRISEL_LIBRARY", library_path().string()}};
  options.working_dir = tmp.path();
  options.timeout = std::chrono::seconds(60);
  const auto run = run_process(argv, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto header_end = run.out.find('\n');
  ASSERT_NE(header_end, std::string::npos) << run.out;
  EXPECT_TRUE(run.out.substr(header_end + 1).starts_with(GetParam().first_row)) << run.out;
  sim.stop();
  EXPECT_EQ(export_files_in(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(export_files_in(sim_dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Queries, RelativeTmpdir,
                         ::testing::Values(RelativeCase{"ExerciserPage", {"transactions", "--limit", "3"}, "0\t"},
                                           RelativeCase{"ExerciserScan", {"transactions", "--filter", ""}, "0\t"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisel::testing

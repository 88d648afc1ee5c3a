// An installed brisel finds the installed client library by its bare name, with no
// environment variable pointing at it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

TEST(InstalledBrisel, FindsTheLibraryBesideIt) {
  if (DLOPEN_SKIPS_PROGRAM_RUNPATH) GTEST_SKIP() << "the sanitizer's dlopen does not search the program's RUNPATH";
  TempDir tmp("brisel-cli-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto install = run_process({BRISEL_CMAKE_COMMAND, "--install", BRISEL_BUILD_DIR, "--prefix", prefix.string()},
                                   ProcessOptions{.timeout = std::chrono::seconds(120)});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ASSERT_TRUE(std::filesystem::exists(prefix / "bin" / "brisel"));
  ASSERT_TRUE(std::filesystem::exists(prefix / "lib" / "libBrisel64.so"));

  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp.path().string()}};
  options.unset_env = {"BRISEL_LIBRARY", "LD_LIBRARY_PATH"};
  const auto idn = run_process({(prefix / "bin" / "brisel").string(), "idn"}, options);
  EXPECT_EQ(idn.exit_code, 0) << idn.err;
  EXPECT_FALSE(idn.out.empty());
  EXPECT_EQ(idn.err, "");
}

}  // namespace
}  // namespace brisel::testing

// What the command-line parser settles before anything runs: the timeouts a run will use, and
// paths made absolute against the working directory.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line.h"
#include "cli/paths.h"

namespace brisel::cli {
namespace {

std::variant<Cli, int> parse(std::vector<std::string> args, std::string* err = nullptr) {
  args.insert(args.begin(), "brisel");
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream errors;
  auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, errors);
  if (err) *err = errors.str();
  return parsed;
}

struct TimeoutCase {
  std::vector<std::string> args;
  std::uint64_t command_timeout;  // each command of the session
  std::uint64_t run_timeout;      // wait-capture's longest wait, export-report --wait's
};

class ResolvedTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

// A changed default makes every command hang longer; the table catches it without waiting.
TEST_P(ResolvedTimeouts, FollowTheOptionsGiven) {
  const auto parsed = parse(GetParam().args);
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const auto& cli = std::get<Cli>(parsed);
  EXPECT_EQ(cli.timeout_seconds, GetParam().command_timeout);
  EXPECT_EQ(cli.arguments.timeout_seconds, GetParam().run_timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolvedTimeouts,
                         ::testing::Values(TimeoutCase{{"idn"}, 30, 30},                  //
                                           TimeoutCase{{"--timeout", "5", "idn"}, 5, 5},  //
                                           TimeoutCase{{"idn", "--timeout", "5"}, 5, 5},  //
                                           TimeoutCase{{"wait-capture"}, 30, 30},         //
                                           TimeoutCase{{"--timeout", "60", "wait-capture"}, 60, 60},
                                           TimeoutCase{{"--timeout", "60", "wait-capture", "--timeout", "1"}, 1, 1},
                                           // A wait of 0 looks once; its queries still get a second each.
                                           TimeoutCase{{"wait-capture", "--timeout", "0"}, 1, 0},
                                           TimeoutCase{{"export-report", "r.csv", "--wait"}, 30, 30}));

struct AbsoluteCase {
  std::string path;
  std::string expected;
};

class AbsolutePath : public ::testing::TestWithParam<AbsoluteCase> {};

TEST_P(AbsolutePath, TakesARelativePathFromTheDirectory) {
  EXPECT_EQ(absolute_against(GetParam().path, "/home/u/runs"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbsolutePath,
                         ::testing::Values(AbsoluteCase{"out.csv", "/home/u/runs/out.csv"},
                                           AbsoluteCase{"./out.csv", "/home/u/runs/out.csv"},
                                           AbsoluteCase{"a/./b/out.csv", "/home/u/runs/a/b/out.csv"},
                                           // A symbolic link may sit before "..": kept as typed.
                                           AbsoluteCase{"../out.csv", "/home/u/runs/../out.csv"},
                                           AbsoluteCase{"/data/out.csv", "/data/out.csv"},
                                           // The core refuses these; they must reach it as such.
                                           AbsoluteCase{"", ""}, AbsoluteCase{"out/", "/home/u/runs/out/"},
                                           AbsoluteCase{"a\"b.csv", "/home/u/runs/a\"b.csv"}));

}  // namespace
}  // namespace brisel::cli

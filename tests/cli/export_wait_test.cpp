// brisel export-report --wait against analyser-sim, as processes: an older file at the path is
// never taken for the report, what stands at the path is left to the application's errors,
// and the end of the application ends the wait.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
// GCC 12 under the sanitizers warns inside libstdc++'s own regex code (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Longer than any of these runs takes; brisel is killed past it, so a hang fails the test.
constexpr auto HANG_BOUND = 60s;

ProcessResult run_brisel(const Args& args, const std::filesystem::path& tmp) {
  Args argv{(bin_dir() / "brisel").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp.string()}, {"BRISEL_LIBRARY", library_path().string()}};
  options.timeout = HANG_BOUND;
  return run_process(argv, options);
}

/// A capture file of the stand-in whose `page` ("px" or "la") holds 200 rows.
std::filesystem::path write_capture(const std::filesystem::path& dir, const std::string& page) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 200; ++i)
    rows.push_back({std::to_string(i) + ".0us", std::to_string(i % 16), "D" + std::to_string(i)});
  const nlohmann::json report = {{"headers", {"Timestamp", "Address", "Data"}}, {"rows", rows}};
  nlohmann::json capture = {{"format", "analyser-sim capture"},
                            {"version", 1},
                            {"identity", {{"title", "brisel test"}, {"instrument", "sim"}, {"serial", "T-1"}}}};
  capture[page] = page == "px" ? nlohmann::json{{"report", report}} : nlohmann::json{{"decode_report", report}};
  const auto path = dir / (page + ".cap");
  std::ofstream(path, std::ios::binary) << capture.dump();
  return path;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

/// Polls `holds` until it is true or the hang bound has passed.
bool eventually(const std::function<bool()>& holds) {
  const auto give_up = std::chrono::steady_clock::now() + HANG_BOUND;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An application that answers the save before it empties an older file of that name: the
// older export there, whole as it is, is not the report. It is an export of the same report
// without its timestamp column, as many lines long as the new one but told apart by its text.
TEST(BriselExportWait, NeverTakesTheOlderFileAtThePath) {
  TempDir tmp("brisel-cli-test-");
  const auto capture = write_capture(tmp.path(), "la");
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet", "--open", capture.string(), "--export-answer-first"})) << sim.error();
  const auto expected = tmp.path() / "expected.txt";
  const auto path = tmp.path() / "r.txt";
  ASSERT_EQ(run_brisel({"export-report", expected.string(), "--wait"}, tmp.path()).exit_code, 0);
  ASSERT_EQ(run_brisel({"export-report", path.string(), "--no-timestamp", "--wait"}, tmp.path()).exit_code, 0);
  const std::string older = read_text(path);
  ASSERT_EQ(lines_of(older), 201u);
  ASSERT_NE(older, read_text(expected));

  const auto result = run_brisel({"export-report", path.string(), "--wait"}, tmp.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "# wrote 200 rows of the logic analyzer report to " + path.string() + "\n");
  EXPECT_EQ(read_text(path), read_text(expected));
}

// What stands at the path is the application's to refuse: a directory there, or a read-only
// file, fails with the error it gives without --wait, and is left as it was.
TEST(BriselExportWait, AnUnwritablePathFailsAsItDoesWithoutTheWait) {
  TempDir tmp("brisel-cli-test-");
  const auto capture = write_capture(tmp.path(), "px");
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet", "--open", capture.string()})) << sim.error();
  const auto directory = tmp.path() / "d.txt";
  std::filesystem::create_directory(directory);
  const auto read_only = tmp.path() / "ro.txt";
  std::ofstream(read_only, std::ios::binary) << "kept\n";
  ::chmod(read_only.c_str(), 0444);
  for (const auto& path : {directory, read_only}) {
    if (path == read_only && ::geteuid() == 0) {
      std::cout << "# skipping the read-only file: root may write it\n";
      continue;
    }
    const auto without = run_brisel({"export-report", path.string()}, tmp.path());
    const auto with = run_brisel({"export-report", path.string(), "--wait"}, tmp.path());
    EXPECT_EQ(with.exit_code, 1) << path;
    EXPECT_EQ(with.out, "");
    EXPECT_EQ(with.err, "Error: command failed: FileAccessError\n");
    EXPECT_EQ(with.err, without.err);
  }
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_EQ(read_text(read_only), "kept\n");
}

// The application ends in the middle of a slow export: --wait notices that the connection is
// gone and fails then, rather than waiting out a --timeout far beyond the hang bound for a
// file that nobody writes any more.
TEST(BriselExportWait, EndsWhenTheApplicationIsGone) {
  TempDir tmp("brisel-cli-test-");
  const auto capture = write_capture(tmp.path(), "px");
  SimProcess sim;
  // 100 bytes a second: the file of about 6 KB would take a minute.
  ASSERT_TRUE(sim.start(tmp.path(), {"--open", capture.string(), "--export-rate", "100"})) << sim.error();
  const auto path = tmp.path() / "r.txt";
  ProcessResult result;
  std::thread brisel([&] {
    result = run_brisel({"--timeout", "600", "export-report", path.string(), "--wait"}, tmp.path());
  });
  // Killed once the save has been answered and the file is 1.5 s into its writing.
  const bool mid_export = eventually([&] {
    const std::string log = sim.log_text();
    const auto save = log.find("> *PX:REPORT:SAVE");
    std::error_code error;
    return save != std::string::npos && log.find("< ok", save) != std::string::npos &&
           std::filesystem::file_size(path, error) >= 150 && !error;
  });
  sim.kill();
  brisel.join();
  ASSERT_TRUE(mid_export) << sim.log_text();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  const std::regex lost(
      "Error: the connection to the application was lost before the report file held the whole report\n\n"
      "Caused by:\n    " +
      std::regex_replace(path.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      " (was still growing, at [0-9]+ bytes|stopped at [0-9]+ of the 201 lines expected \\([0-9]+ bytes\\))\n");
  EXPECT_TRUE(std::regex_match(result.err, lost)) << result.err;
}

}  // namespace
}  // namespace brisel::testing

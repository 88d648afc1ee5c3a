// brisel against the stand-in gives the same bytes on every platform: each case's standard
// output (and, where it names no path, standard error) and any file it writes are compared
// with one golden file that the Linux and the Windows builds both check. The export writes to a
// path with spaces and characters outside ASCII. Also: a host program that loads the client
// library, uses it, unloads it and does it all again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

/// A path from UTF-8 text, whatever the system's narrow code page.
fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path golden(const std::string& name) { return fs::path(BRISEL_GOLDEN_DIR) / name; }

/// The seconds wait-capture reports depend on how fast the machine answers one poll, not on
/// the platform; they are compared as a placeholder.
std::string without_elapsed_seconds(const std::string& text) {
  static const std::regex waited("waited\t[0-9]+\\.[0-9]s");
  return std::regex_replace(text, waited, "waited\t<seconds>");
}

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

const std::string SAMPLE = "i2c-sensor-bus.capture.json";
/// A folder and file name with spaces, Latin-1 letters and one outside Latin-1.
const std::string EXPORT_FOLDER = "Bericht über Maß €";
const std::string EXPORT_FILE = "Report 1 ü.csv";

struct Case {
  std::string name;
  Args sim;
  Args args;
  int exit_status = 0;
  /// Standard error is compared too; off where it names the case's own paths.
  bool same_err = true;
  /// A file the run writes, under the case's temporary directory (UTF-8, `/` between parts).
  std::string written = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

/// "{tmp}" and "{samples}" in an argument, as absolute UTF-8 paths.
std::string substitute(std::string text, const fs::path& tmp) {
  const std::pair<std::string, std::string> names[] = {{"{tmp}", utf8_text(fs::absolute(tmp))},
                                                       {"{samples}", utf8_text(fs::absolute(samples_dir()))}};
  for (const auto& [name, value] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

class SameOutput : public ::testing::TestWithParam<Case> {};

TEST_P(SameOutput, AsTheGoldenFiles) {
  const Case& c = GetParam();
  TempDir tmp;
  TempDir sim_tmp;
  SimProcess sim;
  Args sim_args{"--quiet"};
  for (const auto& arg : c.sim) sim_args.push_back(substitute(arg, tmp.path()));
  ASSERT_TRUE(sim.start(sim_tmp.path(), sim_args)) << sim.error();
  fs::create_directory(tmp.path() / utf8_path(EXPORT_FOLDER));

  Args argv{(bin_dir() / "brisel").string()};
  for (const auto& arg : c.args) argv.push_back(substitute(arg, tmp.path()));
  ProcessOptions options;
  options.env = {{"TMPDIR", sim_tmp.path().string()}, {"BRISEL_LIBRARY", library_path().string()}};
  options.timeout = std::chrono::seconds(60);
  const ProcessResult run = run_process(argv, options);

  EXPECT_EQ(run.exit_code, c.exit_status) << run.err;
  EXPECT_EQ(without_elapsed_seconds(run.out), without_elapsed_seconds(read_file(golden(c.name + ".out"))));
  if (c.same_err) {
    EXPECT_EQ(run.err, read_file(golden(c.name + ".err")));
  }
  if (!c.written.empty()) {
    const fs::path written = tmp.path() / utf8_path(c.written);
    ASSERT_TRUE(fs::exists(written)) << c.written;
    EXPECT_EQ(read_file(written), read_file(golden(c.name + ".file")));
  }
  // Nothing else is left in the folder the file went to: the temporary copy is gone.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
    left.push_back(utf8_text(entry.path().filename()));
  std::vector<std::string> expected{EXPORT_FOLDER};
  if (!c.written.empty()) expected.push_back(utf8_text(utf8_path(c.written).filename()));
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

const Args OPEN_SAMPLE{"--open", "{samples}/" + SAMPLE};

INSTANTIATE_TEST_SUITE_P(
    Brisel, SameOutput,
    ::testing::Values(Case{.name = "idn", .sim = OPEN_SAMPLE, .args = {"idn"}},
                      Case{.name = "open", .sim = {}, .args = {"open", "{samples}/" + SAMPLE}},
                      Case{.name = "transactions_by_column",
                           .sim = OPEN_SAMPLE,
                           .args = {"transactions", "--filter", "Address=0x48", "--transactions-only"}},
                      Case{.name = "transactions_page_of_any_field",
                           .sim = OPEN_SAMPLE,
                           .args = {"transactions", "--offset", "2", "--limit", "4", "--filter", "°"}},
                      Case{.name = "export_report",
                           .sim = OPEN_SAMPLE,
                           .args = {"export-report", "--wait", "{tmp}/" + EXPORT_FOLDER + "/" + EXPORT_FILE},
                           .same_err = false,
                           .written = EXPORT_FOLDER + "/" + EXPORT_FILE},
                      Case{.name = "wait_capture_idle", .sim = OPEN_SAMPLE, .args = {"wait-capture"}},
                      Case{.name = "command_never_answered",
                           .sim = {"--fault-never-answer", "*IDN?"},
                           .args = {"--timeout", "1", "idn"},
                           .exit_status = 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(LibraryHost, UsesTheLibraryUnloadsItAndUsesItAgainThenExits) {
  TempDir tmp;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet"})) << sim.error();
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp.path().string()}};
  options.timeout = std::chrono::seconds(120);
  const ProcessResult run = run_process({BRISEL_LIBRARY_HOST, library_path().string()}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string identity = read_file(golden("idn.out"));
  EXPECT_EQ(without_carriage_returns(run.out), identity + identity);
}

// A host passes a command file's path as it has it: on Windows in the ANSI code page, where "é"
// is one byte that is not UTF-8.
TEST(LibraryHost, SendsACommandFileNamedOutsideAscii) {
  TempDir tmp;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet"})) << sim.error();
  const fs::path file = tmp.path() / utf8_path("Befehl é.txt");
  std::ofstream(file, std::ios::binary) << "*IDN?";
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp.path().string()}};
  options.timeout = std::chrono::seconds(120);
  const ProcessResult run = run_process({BRISEL_LIBRARY_HOST, library_path().string(), utf8_text(file)}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string identity = read_file(golden("idn.out"));
  EXPECT_EQ(without_carriage_returns(run.out), identity + identity);
}

}  // namespace
}  // namespace brisel::testing

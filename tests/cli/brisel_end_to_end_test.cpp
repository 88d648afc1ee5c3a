// The real brisel binary as a process: command lines, output and exit statuses, against
// analyser-sim where a case needs the application.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

using Args = std::vector<std::string>;

/// One run of brisel. In arguments and expected texts, "{tmp}" stands for the case's
/// private temporary directory, "{lib}" for the built client library and "{samples}" for
/// the stand-in's sample captures.
struct Case {
  std::string name;
  /// Options for analyser-sim; absent: no application running.
  std::optional<Args> sim;
  /// brisel runs that set the scene first; each must succeed.
  std::vector<Args> before;
  Args args;
  std::string out;
  /// Standard error, matched as a whole against this regular expression.
  std::string err;
  int exit_status = 0;
};

std::string substitute(std::string text, const std::string& tmp) {
  const std::pair<std::string, std::string> names[] = {
      {"{tmp}", tmp}, {"{lib}", library_path().string()}, {"{samples}", samples_dir().string()}};
  for (const auto& [name, value] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

/// Exact text as a pattern.
std::string exactly(const std::string& text) { return regex_escape(text); }

/// Anything the parser says about a refused command line (its wording is its own).
const std::string PARSER_REFUSAL = "[^]+";

ProcessResult run_brisel(const Args& args, const std::string& tmp, std::map<std::string, std::string> env = {}) {
  Args argv{(bin_dir() / "brisel").string()};
  for (const auto& arg : args) argv.push_back(substitute(arg, tmp));
  ProcessOptions options;
  env.emplace("TMPDIR", tmp);
  env.emplace("BRISEL_LIBRARY", library_path().string());
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(60);
  return run_process(argv, options);
}

class BriselRun : public ::testing::TestWithParam<Case> {};

TEST_P(BriselRun, PrintsAndExitsAsExpected) {
  const auto& c = GetParam();
  TempDir tmp("brisel-cli-test-");
  const auto dir = tmp.path().string();
  SimProcess sim;
  if (c.sim) {
    Args sim_args;
    for (const auto& arg : *c.sim) sim_args.push_back(substitute(arg, dir));
    ASSERT_TRUE(sim.start(tmp.path(), sim_args)) << sim.error();
  }
  for (const auto& before : c.before) {
    const auto result = run_brisel(before, dir);
    ASSERT_EQ(result.exit_code, 0) << "setting the scene failed: " << result.err;
  }

  const auto result = run_brisel(c.args, dir);
  ASSERT_TRUE(result.exited()) << "signal " << result.term_signal << (result.timed_out ? " (timed out)" : "");
  EXPECT_EQ(result.out, substitute(c.out, dir));
  EXPECT_TRUE(std::regex_match(result.err, std::regex(substitute(c.err, regex_escape(dir)))))
      << "standard error was:\n" << result.err;
  EXPECT_EQ(result.exit_code, c.exit_status);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Command lines the parser refuses: exit 2, nothing on standard output, and nothing loaded
// (the library named is missing, so loading it would exit 1).
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BriselRun,
    ::testing::Values(
        Case{"NoArguments", {}, {}, {}, "", "Drive a running Corva application over Brisel\n[^]*Subcommands:[^]*", 2},
        Case{"TimeoutNotANumber", {}, {}, {"--library", "{tmp}/none.so", "--timeout", "abc", "idn"}, "", PARSER_REFUSAL, 2},
        Case{"TimeoutNegative", {}, {}, {"--library", "{tmp}/none.so", "--timeout", "-5", "idn"}, "", PARSER_REFUSAL, 2},
        Case{"TimeoutTooLarge", {}, {}, {"--library", "{tmp}/none.so", "idn", "--timeout", "18446744073709551616"}, "",
             PARSER_REFUSAL, 2},
        Case{"AppTypeMatchedExactly", {}, {}, {"--library", "{tmp}/none.so", "--app-type", "KR", "idn"}, "", PARSER_REFUSAL, 2},
        Case{"UnknownSubcommand", {}, {}, {"--library", "{tmp}/none.so", "frobnicate"}, "", PARSER_REFUSAL, 2},
        Case{"UnknownOption", {}, {}, {"--library", "{tmp}/none.so", "idn", "--verbose"}, "", PARSER_REFUSAL, 2},
        Case{"GlobalOptionsOnly", {}, {}, {"--library", "{tmp}/none.so", "--timeout", "5"}, "", PARSER_REFUSAL, 2},
        Case{"MissingPath", {}, {}, {"--library", "{tmp}/none.so", "open"}, "", PARSER_REFUSAL, 2},
        Case{"ExtraArgument", {}, {}, {"--library", "{tmp}/none.so", "open", "a.cap", "b.cap"}, "", PARSER_REFUSAL, 2},
        Case{"OffsetNotANumber", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--offset", "1e3"}, "",
             PARSER_REFUSAL, 2},
        Case{"SourceNotAChoice", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--source", "LA"}, "",
             PARSER_REFUSAL, 2},
        Case{"FilterWithoutValue", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--filter"}, "",
             PARSER_REFUSAL, 2},
        Case{"NotUtf8", {}, {}, {"--library", "{tmp}/none.so", "raw", "*IDN?\xff"}, "", PARSER_REFUSAL, 2},
        Case{"HelpForUnknownSubcommand", {}, {}, {"help", "frobnicate"}, "", PARSER_REFUSAL, 2}),
    case_name);

// What the parser answers by itself, loading nothing.
INSTANTIATE_TEST_SUITE_P(
    ParserAnswers, BriselRun,
    ::testing::Values(Case{"Version", {}, {}, {"--library", "{tmp}/none.so", "--version"}, "brisel 2.0.0\n", "", 0},
                      Case{"ShortVersion", {}, {}, {"-V"}, "brisel 2.0.0\n", "", 0}),
    case_name);

// Binding and connecting: the error report under its context, exit 1.
INSTANTIATE_TEST_SUITE_P(
    Connect, BriselRun,
    ::testing::Values(
        Case{"ApplicationNotStarted", {}, {}, {"idn"}, "",
             exactly("Error: could not connect to the application\n\nCaused by:\n"
                     "    the application is not running (no Corva_KR40 server)\n"),
             1},
        Case{"ApplicationNotStartedHz3k", {}, {}, {"--app-type", "hz3k", "capture-status"}, "",
             exactly("Error: could not connect to the application\n\nCaused by:\n"
                     "    the application is not running (no Corva_HZ90 server)\n"),
             1},
        // --library alone is tried, even though BRISEL_LIBRARY names a good library.
        Case{"MissingLibraryOption", {}, {}, {"--library", "{tmp}/missing.so", "idn"}, "",
             exactly("Error: could not load the Brisel client library\n\nCaused by:\n") +
                 "    0: could not load the Brisel client library from {tmp}/missing\\.so: .+\n"
                 "    1: .*{tmp}/missing\\.so.*\n",
             1},
        Case{"LibraryWithoutTheEntryPoints", {}, {}, {"--library", "libm.so.6", "idn"}, "",
             exactly("Error: could not load the Brisel client library\n\nCaused by:\n"
                     "    the Brisel client library at libm.so.6 does not export viSelectAppType\n"),
             1}),
    case_name);

}  // namespace
}  // namespace brisel::testing

// The real brisel binary as a process: command lines, output and exit statuses, against
// analyser-sim where a case needs the application.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
// GCC 12 under the sanitizers warns inside libstdc++'s own regex code (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_type_table.h"
#include "support/mcp_process.h"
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
  /// Standard output and standard error, each matched as a whole against a regular
  /// expression (see exactly()).
  std::string out;
  std::string err;
  int exit_status = 0;
  /// Files written into the temporary directory before anything starts: name, content.
  std::vector<std::pair<std::string, std::string>> files = {};
  /// Files that the run must have created in the temporary directory.
  std::vector<std::string> created = {};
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

/// Exact text as a pattern; the placeholders stay, to be substituted later.
std::string exactly(const std::string& text) {
  static const std::regex placeholder(R"(\{(tmp|lib|samples)\})");
  std::string pattern;
  auto from = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    pattern += regex_escape(std::string(from, text.cbegin() + it->position())) + it->str();
    from = text.cbegin() + it->position() + it->length();
  }
  return pattern + regex_escape(std::string(from, text.cend()));
}

/// Anything the parser says about a refused command line (its wording is its own).
const std::string PARSER_REFUSAL = "[^]+";
/// The program's own help: its description and the list of subcommands.
const std::string PROGRAM_HELP = "Drive a running Corva application over Brisel\n[^]*Subcommands:\n  idn [^]*";
/// The end of a subcommand's help: the global options it accepts after its name.
const std::string GLOBAL_OPTIONS_HELP =
    "Global options:\n  --library <LIBRARY> [^]*\n  --app-type <APP_TYPE> [^]*\n  --timeout <TIMEOUT> [^]*";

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

using Rows = std::vector<std::vector<std::string>>;

/// A capture file of the stand-in holding one report: "px" for the exerciser's, "la" for
/// the logic analyser's decode report.
std::string capture_file(const std::string& page, const std::vector<std::string>& headers, const Rows& rows) {
  nlohmann::json report = {{"headers", headers}, {"rows", rows}};
  nlohmann::json capture = {{"format", "analyser-sim capture"},
                            {"version", 1},
                            {"identity", {{"title", "brisel test"}, {"instrument", "sim"}, {"serial", "T-1"}}}};
  capture[page] = page == "px" ? nlohmann::json{{"report", report}} : nlohmann::json{{"decode_report", report}};
  return capture.dump();
}

const std::vector<std::string> HEADERS{"Timestamp", "Address", "Data"};
const Rows FIVE_ROWS{{"1.000us", "1F", "A0"},
                     {"2.000us", "20", "B1"},
                     {"3.000us", "1f", "C2"},
                     {"", "** Capture Stopped", ""},
                     {"5.000us", "21", "D3"}};

std::string tsv(const Rows& rows) {
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "\t" : "") + row[i];
    text += "\n";
  }
  return text;
}

/// 200 rows, three of them annotation rows, all three among the first 50.
Rows two_hundred_rows() {
  Rows rows;
  for (int i = 0; i < 200; ++i) {
    if (i == 10 || i == 20 || i == 30) {
      rows.push_back({"", "** Trigger", ""});
    } else {
      rows.push_back({std::to_string(i) + ".0us", std::to_string(i % 16), "D" + std::to_string(i)});
    }
  }
  return rows;
}

Rows first(const Rows& rows, std::size_t n) { return Rows(rows.begin(), rows.begin() + static_cast<long>(n)); }

const std::pair<std::string, std::string> FIVE_PX{"five.cap", capture_file("px", HEADERS, FIVE_ROWS)};
const std::pair<std::string, std::string> FIVE_LA{"five-la.cap", capture_file("la", HEADERS, FIVE_ROWS)};
const std::pair<std::string, std::string> EMPTY_LA{"empty.cap", capture_file("la", HEADERS, {})};
const std::pair<std::string, std::string> BIG_PX{"big.cap", capture_file("px", HEADERS, two_hundred_rows())};
const std::pair<std::string, std::string> BIG_LA{"big-la.cap", capture_file("la", HEADERS, two_hundred_rows())};

const Args OPEN_FIVE_PX{"--open", "{tmp}/five.cap", "--quiet"};
const Args OPEN_FIVE_LA{"--open", "{tmp}/five-la.cap", "--quiet"};

class BriselRun : public ::testing::TestWithParam<Case> {};

TEST_P(BriselRun, PrintsAndExitsAsExpected) {
  const auto& c = GetParam();
  TempDir tmp("brisel-cli-test-");
  const auto dir = tmp.path().string();
  for (const auto& [name, content] : c.files) {
    std::ofstream(tmp.path() / name, std::ios::binary) << content;
  }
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
  const auto pattern = [&](const std::string& text) { return std::regex(substitute(text, regex_escape(dir))); };
  EXPECT_TRUE(std::regex_match(result.out, pattern(c.out))) << "standard output was:\n" << result.out;
  EXPECT_TRUE(std::regex_match(result.err, pattern(c.err))) << "standard error was:\n" << result.err;
  EXPECT_EQ(result.exit_code, c.exit_status);
  for (const auto& name : c.created) EXPECT_TRUE(std::filesystem::exists(tmp.path() / name)) << name;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Command lines the parser refuses: exit 2, nothing on standard output, and nothing loaded
// (the library named is missing, so loading it would exit 1).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BriselRun,
    ::testing::Values(
        Case{"NoArguments", {}, {}, {}, "", "Drive a running Corva application over Brisel\n[^]*Subcommands:[^]*", 2},
        Case{"TimeoutNotANumber", {}, {}, {"--library", "{tmp}/none.so", "--timeout", "abc", "idn"}, "",
             PARSER_REFUSAL, 2},
        Case{"TimeoutNegative", {}, {}, {"--library", "{tmp}/none.so", "--timeout", "-5", "idn"}, "", PARSER_REFUSAL,
             2},
        Case{"TimeoutTooLarge", {}, {}, {"--library", "{tmp}/none.so", "idn", "--timeout", "18446744073709551616"}, "",
             PARSER_REFUSAL, 2},
        Case{"AppTypeMatchedExactly", {}, {}, {"--library", "{tmp}/none.so", "--app-type", "KR", "idn"}, "",
             PARSER_REFUSAL, 2},
        Case{"UnknownSubcommand", {}, {}, {"--library", "{tmp}/none.so", "frobnicate"}, "", PARSER_REFUSAL, 2},
        Case{"UnknownOption", {}, {}, {"--library", "{tmp}/none.so", "idn", "--verbose"}, "", PARSER_REFUSAL, 2},
        Case{"GlobalOptionsOnly", {}, {}, {"--library", "{tmp}/none.so", "--timeout", "5"}, "", PARSER_REFUSAL, 2},
        Case{"MissingPath", {}, {}, {"--library", "{tmp}/none.so", "open"}, "", PARSER_REFUSAL, 2},
        Case{"ExtraArgument", {}, {}, {"--library", "{tmp}/none.so", "open", "a.cap", "b.cap"}, "", PARSER_REFUSAL, 2},
        // Named in the order typed, so the user finds them.
        Case{"ExtraArgumentsInOrder", {}, {}, {"--library", "{tmp}/none.so", "idn", "open", "x"}, "",
             "[^]*: open x\n[^]*", 2},
        Case{"OffsetNotANumber", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--offset", "1e3"}, "",
             PARSER_REFUSAL, 2},
        Case{"SourceNotAChoice", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--source", "LA"}, "",
             PARSER_REFUSAL, 2},
        // The option is named, with what its value looks like.
        Case{"FilterWithoutValue", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--filter"}, "",
             exactly("error: --filter needs a value: --filter <COLUMN=TEXT>\n") + "[^]+", 2},
        Case{"WaitTimeoutWithoutValue", {}, {}, {"--library", "{tmp}/none.so", "wait-capture", "--timeout"}, "",
             exactly("error: --timeout needs a value: --timeout <TIMEOUT>\n") + "[^]+", 2},
        // What was typed, and the subcommand nearest to it.
        Case{"MistypedSubcommand", {}, {}, {"--library", "{tmp}/none.so", "transactionz"}, "",
             exactly("error: unrecognized subcommand 'transactionz'; did you mean 'transactions'?\n") + "[^]+", 2},
        Case{"StartOfTwoSubcommands", {}, {}, {"--library", "{tmp}/none.so", "export", "r.csv"}, "",
             exactly("error: unrecognized subcommand 'export'; did you mean 'export-image' or 'export-report'?\n") +
                 "[^]+",
             2},
        Case{"HelpForAMistypedSubcommand", {}, {}, {"help", "wait-captur"}, "",
             exactly("error: unrecognized subcommand 'wait-captur'; did you mean 'wait-capture'?\n") + "[^]+", 2},
        // A subcommand with more after it, or the MCP tool's name: the subcommand it names, not
        // the nearest spelling ("close-capture" is four edits from stop-capture, which would
        // end a capture).
        Case{"SubcommandWithMoreAfterIt", {}, {}, {"--library", "{tmp}/none.so", "close-capture"}, "",
             exactly("error: unrecognized subcommand 'close-capture'; did you mean 'close'?\n") + "[^]+", 2},
        Case{"SubcommandWithMoreAfterAnUnderscore", {}, {}, {"--library", "{tmp}/none.so", "open_capture", "x.cap"},
             "", exactly("error: unrecognized subcommand 'open_capture'; did you mean 'open'?\n") + "[^]+", 2},
        Case{"ToolNameListDevices", {}, {}, {"--library", "{tmp}/none.so", "list_devices"}, "",
             exactly("error: unrecognized subcommand 'list_devices'; did you mean 'idn'?\n") + "[^]+", 2},
        Case{"ToolNameExportWaveformImage", {}, {}, {"--library", "{tmp}/none.so", "export_waveform_image", "a.png"},
             "", exactly("error: unrecognized subcommand 'export_waveform_image'; did you mean 'export-image'?\n") +
                     "[^]+", 2},
        // Two edits from idn is near enough for a three-letter word; three is not.
        Case{"MistypedAtTheThreshold", {}, {}, {"--library", "{tmp}/none.so", "imx"}, "",
             exactly("error: unrecognized subcommand 'imx'; did you mean 'idn'?\n") + "[^]+", 2},
        Case{"MistypedPastTheThreshold", {}, {}, {"--library", "{tmp}/none.so", "imxq"}, "",
             exactly("error: unrecognized subcommand 'imxq'\n") + "[^]+", 2},
        Case{"MistypedOption", {}, {}, {"--library", "{tmp}/none.so", "--max-scan-row", "5", "idn"}, "",
             exactly("error: unrecognized option '--max-scan-row'; did you mean '--max-scan-rows'?\n") + "[^]+", 2},
        Case{"MistypedSubcommandOption", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--limt", "5"}, "",
             exactly("error: unrecognized option '--limt'; did you mean '--limit'?\n") + "[^]+", 2},
        Case{"NotUtf8", {}, {}, {"--library", "{tmp}/none.so", "raw", "*IDN?\xff"}, "", PARSER_REFUSAL, 2},
        // The scan limit: a number of rows, at least one, and no more than memory could ever scan.
        Case{"ScanLimitZero", {}, {}, {"--library", "{tmp}/none.so", "--max-scan-rows", "0", "transactions"}, "",
             exactly("error: --max-scan-rows must be at least 1, got 0\n") + "[^]+", 2},
        Case{"ScanLimitNegative", {}, {}, {"--library", "{tmp}/none.so", "transactions", "--max-scan-rows", "-5"}, "",
             PARSER_REFUSAL, 2},
        Case{"ScanLimitNotANumber", {}, {}, {"--library", "{tmp}/none.so", "--max-scan-rows", "lots", "transactions"},
             "", "[^]*--max-scan-rows[^]*lots[^]*", 2},
        Case{"ScanLimitBeyondMemory", {}, {}, {"--library", "{tmp}/none.so", "--max-scan-rows",
                                               "18446744073709551615", "transactions"}, "",
             exactly("error: --max-scan-rows is beyond what this machine's memory can scan: 18446744073709551615 "
                     "rows take at least 3 bytes each in an export, and the machine has ") + "[0-9]+ bytes; at most "
                     "[0-9]+\n[^]+", 2},
        Case{"HelpForUnknownSubcommand", {}, {}, {"help", "frobnicate"}, "", PARSER_REFUSAL, 2},
        // --wait watches the file from here: a directory that is not here is refused before anything loads.
        Case{"WaitOnADirectoryNotHere", {}, {}, {"--library", "{tmp}/none.so", "export-report", "{tmp}/gone/r.txt",
                                                 "--wait"}, "",
             exactly("error: --wait cannot watch {tmp}/gone/r.txt: the directory {tmp}/gone does not exist here\n"), 2}),
    case_name);
// clang-format on

// What the parser answers by itself, loading nothing.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ParserAnswers, BriselRun,
    ::testing::Values(
        Case{"Version", {}, {}, {"--library", "{tmp}/none.so", "--version"}, exactly("brisel 2.0.0\n"), "", 0},
        Case{"ShortVersion", {}, {}, {"-V"}, exactly("brisel 2.0.0\n"), "", 0},
        Case{"HelpSubcommand", {}, {}, {"--library", "{tmp}/none.so", "help"}, PROGRAM_HELP, "", 0},
        Case{"HelpFlag", {}, {}, {"--library", "{tmp}/none.so", "--help"}, PROGRAM_HELP, "", 0},
        Case{"ShortHelpFlag", {}, {}, {"-h"}, PROGRAM_HELP, "", 0},
        Case{"HelpOfHelp", {}, {}, {"help", "help"},
             "Print this message or the help of the given subcommand\nUsage: brisel help [^]+", "", 0},
        Case{"HelpOfASubcommand", {}, {}, {"help", "export-report"},
             "Write the whole open report to a file, as CSV or text\nUsage: brisel export-report [^]*--no-header[^]*" +
                 GLOBAL_OPTIONS_HELP,
             "", 0},
        Case{"SubcommandHelpFlag", {}, {}, {"--library", "{tmp}/none.so", "idn", "--help"},
             "Print the instrument identity\nUsage: brisel idn [^]*" + GLOBAL_OPTIONS_HELP, "", 0}),
    case_name);
// clang-format on

/// The remark after "not running": where the application's socket was looked for.
const std::string LOOKED_IN_TMP =
    exactly("# looked for it in {tmp}, the temporary directory (TMPDIR) where the application keeps its socket\n");

// Binding and connecting: the error report under its context, exit 1.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Connect, BriselRun,
    ::testing::Values(
        Case{"ApplicationNotStarted", {}, {}, {"idn"}, "",
             exactly("Error: could not connect to the application\n\nCaused by:\n"
                     "    the application is not running (no Corva_KR40 server)\n") +
                 LOOKED_IN_TMP,
             1},
        Case{"ApplicationNotStartedHz3k", {}, {}, {"--app-type", "hz3k", "capture-status"}, "",
             exactly("Error: could not connect to the application\n\nCaused by:\n"
                     "    the application is not running (no Corva_HZ90 server)\n") +
                 LOOKED_IN_TMP,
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
             1},
        // Global options after the subcommand name count as much as before it; given twice, the last wins.
        Case{"LibraryAfterTheSubcommand", {}, {}, {"idn", "--library", "libm.so.6"}, "",
             exactly("Error: could not load the Brisel client library\n\nCaused by:\n"
                     "    the Brisel client library at libm.so.6 does not export viSelectAppType\n"),
             1},
        Case{"AppTypeAfterTheSubcommand", {}, {}, {"capture-status", "--app-type", "hz3k"}, "",
             exactly("Error: could not connect to the application\n\nCaused by:\n"
                     "    the application is not running (no Corva_HZ90 server)\n") +
                 LOOKED_IN_TMP,
             1},
        Case{"AppTypeTwiceTheLastWins", {}, {}, {"--app-type", "kr", "idn", "--app-type", "hz3k"}, "",
             exactly("Error: could not connect to the application\n\nCaused by:\n"
                     "    the application is not running (no Corva_HZ90 server)\n") +
                 LOOKED_IN_TMP,
             1}),
    case_name);
// clang-format on

// Each subcommand against the stand-in.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Subcommands, BriselRun,
    ::testing::Values(
        Case{"Identity", Args{"--identity", "Corva,Test Analyzer,SN-7,2.0.0", "--quiet"}, {}, {"idn"},
             exactly("Corva,Test Analyzer,SN-7,2.0.0\n"), "", 0},
        // Printed as sent: a line break at the end gives an empty line after it.
        Case{"IdentityEndingInALineBreak", Args{"--identity", "ID\n", "--quiet"}, {}, {"idn"}, exactly("ID\n\n"), "",
             0},
        Case{"GlobalOptionAfterTheSubcommand", Args{"--identity", "ID", "--quiet"}, {},
             {"idn", "--timeout", "5", "--app-type", "kr"}, exactly("ID\n"), "", 0},
        Case{"HighestPageOfRows", OPEN_FIVE_PX, {}, {"transactions"}, exactly(tsv({HEADERS}) + tsv(FIVE_ROWS)),
             exactly("# rows 0-4 of 5 from the exerciser report, 1 annotation rows\n"), 0, {FIVE_PX}},
        Case{"PageWithThreeAnnotationRows", Args{"--open", "{tmp}/big.cap", "--quiet"}, {},
             {"transactions", "--limit", "50"}, exactly(tsv({HEADERS}) + tsv(first(two_hundred_rows(), 50))),
             exactly("# rows 0-49 of 200 from the exerciser report, 3 annotation rows\n"), 0, {BIG_PX}},
        Case{"OffsetPastTheEnd", OPEN_FIVE_PX, {}, {"transactions", "--offset", "10"}, exactly("\n"),
             exactly("# no rows at offset 10 of 5 from the exerciser report\n"), 0, {FIVE_PX}},
        Case{"EmptyReport", Args{"--open", "{tmp}/empty.cap", "--quiet"}, {}, {"transactions"}, exactly("\n"),
             exactly("# no rows at offset 0 of 0 from the logic analyzer report\n"), 0, {EMPTY_LA}},
        Case{"LogicAnalyzerPage", OPEN_FIVE_LA, {}, {"transactions", "--source", "la", "--offset", "1", "--limit", "2"},
             exactly(tsv({HEADERS}) + tsv({FIVE_ROWS[1], FIVE_ROWS[2]})),
             exactly("# rows 1-2 of 5 from the logic analyzer report, 1 annotation rows\n"), 0, {FIVE_LA}},
        Case{"FilterOnAColumn", OPEN_FIVE_PX, {}, {"transactions", "--filter", " Address =1f"},
             exactly(tsv({HEADERS}) + tsv({FIVE_ROWS[0], FIVE_ROWS[2]})),
             exactly("# rows 0-1 of 2 matched (5 scanned) from the exerciser report, 1 annotation rows\n"),
             0, {FIVE_PX}},
        Case{"FilterEveryFieldAndTransactionsOnly", OPEN_FIVE_PX, {},
             {"transactions", "--filter", "us", "--transactions-only", "--offset", "3"},
             exactly(tsv({HEADERS}) + tsv({FIVE_ROWS[4]})),
             exactly("# rows 3-3 of 4 matched (5 scanned) from the exerciser report, 1 annotation rows\n"),
             0, {FIVE_PX}},
        Case{"FilterWithNothingBeforeTheEqualsSign", OPEN_FIVE_PX, {}, {"transactions", "--filter", "=1F"},
             exactly(tsv({HEADERS})),
             exactly("# no rows matched of 5 scanned from the exerciser report, 1 annotation rows\n"), 0, {FIVE_PX}},
        Case{"FilterNoMatch", Args{"--open", "{tmp}/big.cap", "--quiet"}, {}, {"transactions", "--filter", "Data=zzz"},
             exactly(tsv({HEADERS})),
             exactly("# no rows matched of 200 scanned from the exerciser report, 3 annotation rows\n"), 0, {BIG_PX}},
        // A report larger than the scan limit is refused before anything moves, and the remark
        // names the option that moves the limit.
        Case{"FilterOverTheScanLimit", OPEN_FIVE_PX, {}, {"transactions", "--filter", "1f", "--max-scan-rows", "4"},
             "",
             exactly("Error: the report holds 5 rows, more than the 4 that can be read in one go; narrow the "
                     "capture\n# --max-scan-rows raises the limit, at the cost of holding the whole export in memory; "
                     "export-report writes any size to a file\n"),
             1, {FIVE_PX}},
        Case{"LogicAnalyzerPageOverTheScanLimit", OPEN_FIVE_LA, {}, {"--max-scan-rows", "4", "transactions"}, "",
             exactly("Error: the report holds 5 rows, more than the 4 that can be read in one go; narrow the "
                     "capture\n") + "# --max-scan-rows [^\n]+\n",
             1, {FIVE_LA}},
        Case{"FilterAtTheScanLimit", OPEN_FIVE_PX, {}, {"transactions", "--filter", "Address=1f", "--max-scan-rows", "5"},
             exactly(tsv({HEADERS}) + tsv({FIVE_ROWS[0], FIVE_ROWS[2]})),
             exactly("# rows 0-1 of 2 matched (5 scanned) from the exerciser report, 1 annotation rows\n"),
             0, {FIVE_PX}},
        Case{"FilterUnknownColumn", OPEN_FIVE_PX, {}, {"transactions", "--filter", "Addr=1F"}, "",
             exactly("Error: no column named Addr; the report has Timestamp, Address, Data\n"), 1, {FIVE_PX}},
        Case{"ExportWritesOnlyARemark", OPEN_FIVE_PX, {}, {"export-report", "{tmp}/out.csv"}, "",
             exactly("# wrote 5 rows of the exerciser report to {tmp}/out.csv\n"), 0, {FIVE_PX}, {"out.csv"}},
        Case{"ExportLogicAnalyzerWithFlags", OPEN_FIVE_LA, {},
             {"export-report", "{tmp}/out.txt", "--source", "la", "--no-header", "--seconds", "--no-timestamp"}, "",
             exactly("# wrote 5 rows of the logic analyzer report to {tmp}/out.txt\n"), 0, {FIVE_LA}, {"out.txt"}},
        Case{"OpenAndClose", Args{"--quiet"}, {{"open", "{tmp}/five.cap"}, {"close", "--all"}},
             {"open", "{tmp}/five.cap"},
             "", "", 0, {FIVE_PX}},
        Case{"OpenMissingFile", Args{"--quiet"}, {}, {"open", "{tmp}/missing.cap"}, "", "Error: .+\n", 1},
        Case{"OpenEmptyPath", Args{"--quiet"}, {}, {"open", ""}, "",
             exactly("Error: parameter cannot be expressed in a command: parameter is empty\n"), 1},
        Case{"OpenPathWithADoubleQuote", Args{"--quiet"}, {}, {"open", "{tmp}/a\"b.cap"}, "",
             exactly("Error: parameter cannot be expressed in a command: parameter contains a double quote, which "
                     "the command parser cannot escape\n"),
             1},
        Case{"LargestOffset", OPEN_FIVE_PX, {}, {"transactions", "--offset", "18446744073709551615", "--limit",
                                                 "18446744073709551615"},
             exactly("\n"), exactly("# no rows at offset 18446744073709551615 of 5 from the exerciser report\n"), 0,
             {FIVE_PX}},
        Case{"LargestWait", Args{"--quiet"}, {}, {"wait-capture", "--timeout", "18446744073709551615"},
             "settled\ttrue\nstate\tIdle\ntriggered\tfalse\nwaited\t[0-9.]+s\npolls\t[0-9]+\n", "", 0},
        Case{"ExportImage", OPEN_FIVE_LA, {}, {"export-image", "{tmp}/shot.png"}, "", "", 0, {FIVE_LA}, {"shot.png"}},
        Case{"ExportImageWithoutExtension", OPEN_FIVE_LA, {}, {"export-image", "{tmp}/shot"}, "",
             exactly("Error: the image path must name a file with an extension, such as .png\n"), 1, {FIVE_LA}},
        Case{"StatusIdle", Args{"--quiet"}, {}, {"capture-status"},
             exactly("state\tIdle\nready\ttrue\ntriggered\tfalse\nprogress\t0%\n"), "", 0},
        Case{"StatusCapturing", Args{"--trigger-ms", "0", "--capture-ms", "60000", "--quiet"}, {{"start-capture"}},
             {"capture-status"}, "state\t[^\n]+\nready\t(true|false)\ntriggered\ttrue\nprogress\t[0-9]+%\n", "", 0},
        Case{"WaitRunsOut", Args{"--trigger-ms", "60000", "--quiet"}, {{"start-capture"}},
             {"wait-capture", "--timeout", "0"},
             "settled\tfalse\nstate\t[^\n]+\ntriggered\tfalse\nwaited\t[0-9]+\\.[0-9]s\npolls\t[0-9]+\n",
             exactly("# still busy after 0s\n"), 0},
        Case{"WaitTimeoutAfterTheSubcommandWins", Args{"--trigger-ms", "60000", "--quiet"}, {{"start-capture"}},
             {"--timeout", "60", "wait-capture", "--timeout", "1"}, "settled\tfalse\n[^]+",
             exactly("# still busy after 1s\n"), 0},
        Case{"GlobalTimeoutIsTheWait", Args{"--trigger-ms", "60000", "--quiet"}, {{"start-capture"}},
             {"--timeout", "1", "wait-capture"}, "settled\tfalse\n[^]+", exactly("# still busy after 1s\n"), 0},
        Case{"WaitSettles", Args{"--trigger-ms", "50", "--capture-ms", "200", "--analysis-ms", "50", "--quiet"},
             {{"start-capture"}}, {"wait-capture"},
             "settled\ttrue\nstate\t[^\n]+\ntriggered\ttrue\nwaited\t[0-9]+\\.[0-9]s\npolls\t[0-9]+\n", "", 0},
        Case{"StopCapture", Args{"--trigger-ms", "60000", "--quiet"}, {{"start-capture"}}, {"stop-capture"}, "", "", 0},
        Case{"RawWithReply", Args{"--identity", "RAW-ID", "--quiet"}, {}, {"raw", "*IDN?"}, exactly("RAW-ID\n"), "", 0},
        Case{"RawWithoutReply", Args{"--quiet"}, {}, {"raw", "*LA:CAPTURE:START"}, "", "", 0},
        Case{"RawWithAnEmptyReply", Args{"--identity", "", "--quiet"}, {}, {"raw", "*IDN?"}, exactly("\n"), "", 0},
        Case{"RawRejected", Args{"--quiet"}, {}, {"raw", "*NO:SUCH:COMMAND"}, "",
             "Error: command failed: [A-Za-z]+\n", 1},
        Case{"CommandTimeout", Args{"--fault-delay", "*IDN?=5000", "--quiet"}, {}, {"idn", "--timeout", "1"}, "",
             exactly("Error: command did not finish within 1s\n"), 1},
        // The wait's timeout is each poll's command timeout too, from either option; a poll
        // answered within a longer one would let the wait run out quietly instead.
        Case{"WaitPollTimeoutFromTheGlobalOption", Args{"--fault-delay", "*STB?=10000", "--quiet"}, {},
             {"--timeout", "1", "wait-capture"}, "", exactly("Error: command did not finish within 1s\n"), 1},
        Case{"WaitPollTimeoutFromTheSubcommandOption", Args{"--fault-delay", "*STB?=10000", "--quiet"}, {},
             {"--timeout", "60", "wait-capture", "--timeout", "1"}, "",
             exactly("Error: command did not finish within 1s\n"), 1},
        Case{"CloseAllPages", Args{"--open", "{tmp}/five.cap", "--open", "{tmp}/five-la.cap", "--quiet"},
             {{"close", "--all"}}, {"transactions"}, "",
             exactly("Error: command needs the PX page to be open first\n"), 1, {FIVE_PX, FIVE_LA}},
        Case{"CloseOnlyTheFrontPage", Args{"--open", "{tmp}/five.cap", "--open", "{tmp}/five-la.cap", "--quiet"},
             {{"close"}}, {"transactions"}, exactly(tsv({HEADERS}) + tsv(FIVE_ROWS)),
             exactly("# rows 0-4 of 5 from the exerciser report, 1 annotation rows\n"), 0, {FIVE_PX, FIVE_LA}},
        Case{"SourceTwiceTheLastWins", OPEN_FIVE_LA, {}, {"transactions", "--source", "exerciser", "--source", "la"},
             exactly(tsv({HEADERS}) + tsv(FIVE_ROWS)),
             exactly("# rows 0-4 of 5 from the logic analyzer report, 1 annotation rows\n"), 0, {FIVE_LA}}),
    case_name);
// clang-format on

// export-report's layout options as the save command the application receives: flags in
// their fixed order and nothing else (the stand-in logs each command it reads).
TEST(BriselExportCommand, LayoutOptionsBecomeTheSaveFlags) {
  TempDir tmp("brisel-cli-test-");
  const auto dir = tmp.path().string();
  for (const auto& [name, content] : {FIVE_PX, FIVE_LA}) std::ofstream(tmp.path() / name, std::ios::binary) << content;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--open", dir + "/five.cap", "--open", dir + "/five-la.cap"})) << sim.error();

  struct Mapping {
    Args options;
    std::string command;
  };
  const std::string la_save = "*LA:DECODEREPORT:SAVE \"{tmp}/out.txt\"";
  const Mapping mappings[] = {
      {{"--source", "la"}, la_save},
      {{"--source", "la", "--no-timestamp"}, la_save + " -NOTS"},
      {{"--source", "la", "--seconds"}, la_save + " -USESEC"},
      {{"--source", "la", "--no-header"}, la_save + " -NOHEADER"},
      {{"--no-header", "--source", "la", "--seconds", "--no-timestamp"}, la_save + " -NOTS -USESEC -NOHEADER"},
      {{"--source", "exerciser"}, "*PX:REPORT:SAVE \"{tmp}/out.txt\" -SAVEALL"},
  };
  for (const auto& mapping : mappings) {
    Args args{"export-report", "{tmp}/out.txt"};
    args.insert(args.end(), mapping.options.begin(), mapping.options.end());
    const auto logged_before = sim.log_text().size();
    const auto result = run_brisel(args, dir);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto received = sim.log_text().substr(logged_before);
    EXPECT_NE(received.find("> " + substitute(mapping.command, dir) + "\n"), std::string::npos)
        << mapping.command << " not among:\n"
        << received;
  }
}

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// export-report against a slow writer: without --wait brisel returns once the application
// accepted the save, with it only once the file holds every row; a file that is not whole in
// time is an error and nothing is claimed. Rates are far from the bounds both ways: the slow
// file takes about 30 s to write, the fast one well under a second.
struct SlowWriterCase {
  const char* name;
  std::string bytes_per_second;
  Args options;
  bool whole;  // the file holds every line once brisel has returned
  std::string err;
  int exit_status;
};

class BriselSlowWriter : public ::testing::TestWithParam<SlowWriterCase> {};

TEST_P(BriselSlowWriter, ReturnsWhenTheFileIsWholeOnlyWithWait) {
  const auto& c = GetParam();
  TempDir tmp("brisel-cli-test-");
  const auto dir = tmp.path().string();
  std::ofstream(tmp.path() / BIG_PX.first, std::ios::binary) << BIG_PX.second;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet", "--open", dir + "/big.cap", "--export-rate", c.bytes_per_second}))
      << sim.error();
  Args args{"export-report", "{tmp}/r.txt"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto result = run_brisel(args, dir);
  const auto lines = lines_in(tmp.path() / "r.txt");
  EXPECT_EQ(result.exit_code, c.exit_status);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(std::regex_match(result.err, std::regex(substitute(c.err, regex_escape(dir))))) << result.err;
  if (c.whole) {
    EXPECT_EQ(lines, 201u);  // the header and 200 rows, three of them annotation rows
  } else {
    EXPECT_LT(lines, 201u);
  }
}

const std::string WROTE_200 = exactly("# wrote 200 rows of the exerciser report to {tmp}/r.txt\n");
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Export, BriselSlowWriter,
    ::testing::Values(
        SlowWriterCase{"DefaultReturnsOnceAccepted", "100", {}, false, WROTE_200, 0},
        SlowWriterCase{"WaitReturnsOnceWhole", "20000", {"--wait"}, true, WROTE_200, 0},
        SlowWriterCase{"WaitRunsOut", "100", {"--wait", "--timeout", "1"}, false,
                       exactly("Error: the report file did not hold the whole report within 1s\n\nCaused by:\n"
                               "    {tmp}/r.txt was still growing, at ") + "[0-9]+ bytes\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// export-report, then wait-capture: the application is busy until the file is written, so the
// wait returns once it is whole. With --export-leaves-idle the stand-in does not say so, and the
// wait returns at once on a file that has far to go (200 B/s: some 25 s for the whole).
TEST(BriselExportThenWait, WaitReturnsOnceTheFileIsWhole) {
  struct Case {
    const char* label;
    Args sim_options;
    bool whole;
  };
  const Case cases[] = {
      {"busy while writing", {"--export-rate", "2000"}, true},
      {"--export-leaves-idle", {"--export-rate", "200", "--export-leaves-idle"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp("brisel-cli-test-");
    const auto dir = tmp.path().string();
    std::ofstream(tmp.path() / BIG_PX.first, std::ios::binary) << BIG_PX.second;
    SimProcess sim;
    Args sim_args{"--quiet", "--open", dir + "/big.cap"};
    sim_args.insert(sim_args.end(), c.sim_options.begin(), c.sim_options.end());
    ASSERT_TRUE(sim.start(tmp.path(), sim_args)) << sim.error();
    const auto exported = run_brisel({"export-report", "{tmp}/r.csv"}, dir);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const auto waited = run_brisel({"wait-capture", "--timeout", "60"}, dir);
    const auto lines = lines_in(tmp.path() / "r.csv");
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    EXPECT_TRUE(waited.out.starts_with("settled\ttrue\n")) << waited.out;
    if (c.whole) {
      EXPECT_EQ(lines, 201u);  // the header and 200 rows
    } else {
      EXPECT_LT(lines, 201u);
    }
  }
}

// Ctrl-C (SIGINT) or SIGTERM while brisel waits for a report the application writes slowly
// (minutes at this rate): the transfer is given up, its temporary file removed, and brisel
// exits as shells expect of a program the signal ended, saying nothing.
TEST(BriselStopRequest, DuringATransferRemovesItsFile) {
  TempDir tmp("brisel-cli-test-");
  const auto capture = tmp.path() / "capture.json";
  ASSERT_EQ(run_process({sim_path().string(), "--generate-capture", capture.string(), "--rows", "3000"}).exit_code, 0);
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet", "--open", capture.string(), "--export-rate", "2000"})) << sim.error();
  const struct {
    int signal_number;
    int exit_status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    McpProcess brisel({"--library", library_path().string(), "transactions", "--filter", "x"},
                      {{"TMPDIR", tmp.path().string()}}, tmp.path() / "brisel-stderr.txt", "brisel");
    ASSERT_TRUE(wait_for_export_under_way(tmp.path())) << "no transfer began";
    brisel.send_signal(c.signal_number);
    EXPECT_EQ(brisel.wait(std::chrono::seconds(60)), c.exit_status);
    EXPECT_EQ(brisel.stderr_text(), "");
    EXPECT_EQ(export_files_in(tmp.path()), std::vector<std::string>{});
  }
}

// --wait counts the header line only when there is one. Each case writes the report once at
// full speed, then again through a slowed writer, which --wait must see out: without the
// header a file is whole at as many lines as rows; with it, a writer that pauses once all but
// the last row is written holds that many lines, ended and still, and is not whole yet.
struct HeaderLineCase {
  const char* name;
  Args options;
  std::uint64_t lines;
  // The stand-in's writer for the second run, given the whole file of the first.
  Args (*slowed)(const std::string& whole);
};

class BriselWaitForTheHeaderLine : public ::testing::TestWithParam<HeaderLineCase> {};

TEST_P(BriselWaitForTheHeaderLine, ReturnsOnlyWithTheWholeFile) {
  const auto& c = GetParam();
  TempDir tmp("brisel-cli-test-");
  const auto dir = tmp.path().string();
  std::ofstream(tmp.path() / BIG_LA.first, std::ios::binary) << BIG_LA.second;
  const Args open{"--quiet", "--open", dir + "/" + BIG_LA.first};
  Args args{"export-report", "{tmp}/r.txt", "--source", "la", "--wait"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto read_whole = [&] {
    std::ifstream in(tmp.path() / "r.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string whole;
  {
    SimProcess sim;
    ASSERT_TRUE(sim.start(tmp.path(), open)) << sim.error();
    ASSERT_EQ(run_brisel(args, dir).exit_code, 0);
    whole = read_whole();
  }
  ASSERT_EQ(lines_in(tmp.path() / "r.txt"), c.lines);
  std::filesystem::remove(tmp.path() / "r.txt");
  Args slowed = open;
  const Args writer = c.slowed(whole);
  slowed.insert(slowed.end(), writer.begin(), writer.end());
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), slowed)) << sim.error();
  const auto result = run_brisel(args, dir);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "# wrote 200 rows of the logic analyzer report to " + dir + "/r.txt\n");
  EXPECT_EQ(read_whole(), whole);
}

Args crawling(const std::string&) { return {"--export-rate", "20000"}; }
// 1.5 s: several polls of the file, and longer than the quiet period of an unended line.
Args paused_before_the_last_row(const std::string& whole) {
  const auto last_row = whole.rfind('\n', whole.size() - 2) + 1;
  return {"--export-pause-at", std::to_string(last_row), "--export-pause-ms", "1500"};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Export, BriselWaitForTheHeaderLine,
    ::testing::Values(
        HeaderLineCase{"NoHeaderSlowWriter", {"--no-header"}, 200, crawling},
        HeaderLineCase{"HeaderPauseBeforeTheLastRow", {}, 201, paused_before_the_last_row}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A relative path means the user's working directory, not the application's: the stand-in
// runs elsewhere, and nothing may land there.
TEST(BriselRelativePaths, AreTakenFromTheWorkingDirectory) {
  TempDir tmp("brisel-cli-test-");
  TempDir sim_dir("brisel-cli-sim-");
  const auto work = tmp.path() / "work";
  std::filesystem::create_directory(work);
  std::ofstream(work / FIVE_LA.first, std::ios::binary) << FIVE_LA.second;
  SimProcess sim;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(sim_dir.path());  // the stand-in inherits it
  const bool started = sim.start(tmp.path(), {"--quiet"});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(started) << sim.error();

  struct Step {
    Args args;
    std::string err;
    std::string created;  // in the working directory
  };
  const Step steps[] = {
      {{"open", "five-la.cap"}, "", "five-la.cap"},
      {{"export-report", "./out.csv"},
       "# wrote 5 rows of the logic analyzer report to " + (work / "out.csv").string() + "\n",
       "out.csv"},
      {{"export-report", "waited.txt", "--wait"},
       "# wrote 5 rows of the logic analyzer report to " + (work / "waited.txt").string() + "\n",
       "waited.txt"},
      {{"export-image", "shot.png"}, "", "shot.png"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0]);
    Args argv{(bin_dir() / "brisel").string()};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    ProcessOptions options;
    options.env = {{"TMPDIR", tmp.path().string()}, {"BRISEL_LIBRARY", library_path().string()}};
    options.working_dir = work;
    options.timeout = std::chrono::seconds(60);
    const auto result = run_process(argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, step.err);
    EXPECT_TRUE(std::filesystem::exists(work / step.created));
  }
  EXPECT_TRUE(std::filesystem::is_empty(sim_dir.path()));
}

// With its working directory removed, brisel cannot say what a relative path means: it
// refuses before loading anything, rather than send a guess.
TEST(BriselRelativePaths, AreRefusedWhenTheWorkingDirectoryIsGone) {
  TempDir tmp("brisel-cli-test-");
  const auto gone = tmp.path() / "gone";
  std::filesystem::create_directory(gone);
  for (const std::string subcommand : {"open", "export-image", "export-report"}) {
    SCOPED_TRACE(subcommand);
    std::filesystem::create_directory(gone);
    const auto result =
        run_process({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --library none.so \"$3\" x.png", "sh",
                     gone.string(), (bin_dir() / "brisel").string(), subcommand},
                    ProcessOptions{.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("error: cannot take x.png from the current directory: ")) << result.err;
  }
}

// Loading the library starts its worker, which may publish the client between a selection
// that found none and the status read after it; brisel still connects.
TEST(BriselConnect, ConnectsWhenTheLibraryBecomesReadyBetweenSelectionAndStatus) {
  TempDir tmp("brisel-cli-test-");
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--identity", "LATE-ID", "--quiet"})) << sim.error();
  const auto result = run_brisel({"idn"}, tmp.path().string(), {{"BRISEL_LIBRARY", BRISEL_LATE_PUBLISHING_LIBRARY}});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "LATE-ID\n");
  EXPECT_EQ(result.exit_code, 0);
}

// Every application type of the table is accepted, and with no application running the
// client library and the core together name that type's server.
// The remark names the directory the client library really looked in: TMPDIR as it is, a
// relative one from the working directory, even one that does not exist.
TEST(BriselConnect, NamesTheDirectoryTheLibraryLookedIn) {
  TempDir tmp("brisel-cli-test-");
  std::filesystem::create_directory(tmp.path() / "real");
  const std::pair<std::string, std::string> cases[] = {
      {"real", tmp.path().string() + "/real"},
      {"./real/", tmp.path().string() + "/real"},
      {"real//../real", tmp.path().string() + "/real"},
      {"missing", tmp.path().string() + "/missing"},
      {(tmp.path() / "absent").string(), tmp.path().string() + "/absent"},
  };
  for (const auto& [tmpdir, looked_in] : cases) {
    ProcessOptions options;
    options.env = {{"TMPDIR", tmpdir}, {"BRISEL_LIBRARY", library_path().string()}};
    options.working_dir = tmp.path();
    options.timeout = std::chrono::seconds(60);
    const auto result = run_process({(bin_dir() / "brisel").string(), "idn"}, options);
    EXPECT_EQ(result.exit_code, 1) << tmpdir;
    EXPECT_TRUE(result.err.ends_with("# looked for it in " + looked_in +
                                     ", the temporary directory (TMPDIR) where the application keeps its socket\n"))
        << tmpdir << ":\n"
        << result.err;
  }
}

TEST(BriselConnect, EveryApplicationTypeLooksForItsOwnServer) {
  TempDir tmp("brisel-cli-test-");
  for (const common::AppTypeRow& row : common::APP_TYPES) {
    SCOPED_TRACE(row.option);
    const ProcessResult result = run_brisel({"--app-type", std::string(row.option), "idn"}, tmp.path().string());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("the application is not running (no " + std::string(row.server_name) + " server)"),
              std::string::npos)
        << result.err;
  }
}

}  // namespace
}  // namespace brisel::testing

// The installed tree as users and other projects meet it: the layout of `cmake --install`, C
// programs built against it through find_package and pkg-config and run against analyser-sim,
// the installed programs with no environment pointing anywhere, man pages, the completion, the
// Debian package, and the awkward installs (spaces, a blocked prefix, twice over, DESTDIR).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> SUBCOMMANDS = {
    "idn",           "open",         "export-image",   "close",        "transactions", "export-report",
    "start-capture", "stop-capture", "capture-status", "wait-capture", "raw"};

std::string read_text(const fs::path& path) {
  // Binary mode leaves the bytes as they are, which the gzip header checks and the header file
  // comparison rely on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splitting at white space also drops the line feed that ends a tool's output. Empty text gives an
// empty vector, so a caller's at(0) throws and the test fails there.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

ProcessResult install(const fs::path& prefix, const ProcessOptions& base = {}) {
  // The caller's options carry extras such as DESTDIR, but the timeout is 300 seconds whatever
  // they say. The result is returned unchecked because some tests expect the install to fail.
  ProcessOptions options = base;
  options.timeout = std::chrono::seconds(300);
  return run_process({BRISEL_CMAKE_COMMAND, "--install", BRISEL_BUILD_DIR, "--prefix", prefix.string()}, options);
}

/// Options for a child that must find everything from its own place: no library path, no
/// BRISEL_LIBRARY, and the private TMPDIR where the stand-in keeps its socket.
ProcessOptions clean_env(const TempDir& tmp) {
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp.path().string()}};
  // A library or package path inherited from the developer's shell could hide a broken run path or
  // a wrong package file, since the child would find a working copy elsewhere.
  options.unset_env = {"BRISEL_LIBRARY", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH"};
  return options;
}

/// Where `cmake --install` puts the C example, a project of its own.
fs::path installed_example(const fs::path& prefix) { return prefix / "share" / "doc" / "libbrisel64-dev" / "examples"; }

/// Runs `<bin>/brisel idn` against a fresh analyser-sim and expects the stand-in's identity.
void expect_idn_from(const fs::path& bin, const TempDir& tmp) {
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  const auto idn = run_process({(bin / "brisel").string(), "idn"}, clean_env(tmp));
  EXPECT_EQ(idn.exit_code, 0) << idn.err;
  EXPECT_NE(idn.out.find("analyser-sim"), std::string::npos) << idn.out;
  // A warning on standard error fails the check even when the reply itself is right.
  EXPECT_EQ(idn.err, "");
}

/// The completions bash offers for a command line whose last word is being typed, one per
/// line as the completion function leaves them, in the directory `cwd`.
std::vector<std::string> complete(const fs::path& completion, const std::vector<std::string>& line,
                                  const std::optional<fs::path>& cwd = std::nullopt) {
  // The script sources the file named by $1, shifts it away and plays the rest as the command
  // line. For brisel, close, --a there are three words, so COMP_CWORD is 3 - 1 = 2, the word being
  // typed. The count is tested before printing because printf with no entries would still write
  // one blank line.
  std::string script =
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _brisel; "
      "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"";
  // The second "bash" becomes $0, so that the completion file arrives as $1 and the typed words
  // follow it.
  std::vector<std::string> argv = {"bash", "--norc", "-c", script, "bash", completion.string()};
  argv.insert(argv.end(), line.begin(), line.end());
  ProcessOptions options;
  options.working_dir = cwd;
  const auto result = run_process(argv, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> offered;
  std::istringstream in(result.out);
  // Reading by line keeps an offered file name with spaces in one piece, which words() would
  // split.
  for (std::string entry; std::getline(in, entry);) offered.push_back(entry);
  return offered;
}

TEST(InstalledTree, LaysOutProgramsLibraryHeaderAndPackageFiles) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  // Every later check reads the prefix, so a failed install stops the test here with CMake's own
  // output.
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  for (const char* program : {"brisel", "brisel-mcp", "analyser-sim"}) {
    const auto path = prefix / "bin" / program;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    // The file's mode is checked too, since a program copied without its execute bit would pass as
    // a regular file.
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << path;
  }
  // The development link names the SONAME link, which names the versioned file.
  const auto lib = prefix / "lib";
  ASSERT_TRUE(fs::is_symlink(lib / "libBrisel64.so"));
  // read_symlink gives the text stored in the link, so this also requires a bare name in the same
  // directory. An absolute target would break once the tree is moved or staged.
  EXPECT_EQ(fs::read_symlink(lib / "libBrisel64.so"), "libBrisel64.so.2");
  ASSERT_TRUE(fs::is_symlink(lib / "libBrisel64.so.2"));
  EXPECT_EQ(fs::read_symlink(lib / "libBrisel64.so.2"), "libBrisel64.so.2.0.0");
  EXPECT_TRUE(fs::is_regular_file(lib / "libBrisel64.so.2.0.0"));

  // The whole text is compared, so the installed header must be the source header unchanged.
  EXPECT_EQ(read_text(prefix / "include" / "brisel" / "brisel.h"),
            read_text(fs::path(BRISEL_SOURCE_DIR) / "include" / "brisel" / "brisel.h"));
  for (const char* file : {"BriselConfig.cmake", "BriselConfigVersion.cmake", "BriselTargets.cmake"}) {
    EXPECT_TRUE(fs::is_regular_file(lib / "cmake" / "Brisel" / file)) << file;
  }
  EXPECT_TRUE(fs::is_regular_file(lib / "pkgconfig" / "brisel.pc"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "bash-completion" / "completions" / "brisel"));

  // Nothing installed points back into the build or the source tree: neither the package
  // files nor the programs' run paths.
  const std::string build_dir = fs::canonical(BRISEL_BUILD_DIR).string();
  const std::string source_dir = fs::canonical(BRISEL_SOURCE_DIR).string();
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    const bool man_page = entry.path().string().ends_with(".1.gz");
    // The name "brisel" is listed for the completion script, which has no extension. The program
    // of that name matches as well and is passed over on the next line; the programs are examined
    // with readelf further down.
    if (ext == ".cmake" || ext == ".pc" || ext == ".h" || man_page || entry.path().filename() == "brisel") {
      if (entry.path().parent_path().filename() == "bin") continue;
      // A path inside a compressed page would not show in its raw bytes, so man pages are unpacked
      // before the search.
      const auto text = man_page ? run_process({"gzip", "-dc", entry.path().string()}).out : read_text(entry.path());
      // Without this, a gzip run that printed nothing would pass both searches below.
      EXPECT_FALSE(text.empty()) << entry.path();
      EXPECT_EQ(text.find(build_dir), std::string::npos) << entry.path() << " names the build tree";
      EXPECT_EQ(text.find(source_dir), std::string::npos) << entry.path() << " names the source tree";
    }
  }
  for (const char* program : {"brisel", "brisel-mcp", "analyser-sim"}) {
    const auto dynamic = run_process({"readelf", "-d", (prefix / "bin" / program).string()});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    // The loader replaces $ORIGIN with the program's own directory, so bin/brisel looks in
    // bin/../lib and then in bin. The brackets belong to the match, which leaves no room for a
    // further entry in the path.
    EXPECT_NE(dynamic.out.find("[$ORIGIN/../lib:$ORIGIN]"), std::string::npos) << program << dynamic.out;
    EXPECT_EQ(dynamic.out.find(build_dir), std::string::npos) << program << dynamic.out;
  }
}

TEST(InstalledTree, ProgramsRunFromThePrefixWithNoEnvironment) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  expect_idn_from(prefix / "bin", tmp);
  const auto mcp = run_process({(prefix / "bin" / "brisel-mcp").string(), "--version"}, clean_env(tmp));
  EXPECT_EQ(mcp.exit_code, 0) << mcp.err;
  // The version is matched whole, line feed included, so a version change has to be made here as
  // well.
  EXPECT_EQ(mcp.out, "brisel-mcp 2.0.0\n");
  const auto sim = run_process({(prefix / "bin" / "analyser-sim").string(), "--help"}, clean_env(tmp));
  EXPECT_EQ(sim.exit_code, 0) << sim.err;
}

TEST(CConsumer, BuildsThroughFindPackageAndAsksTheStandInWhoItIs) {
  TempDir tmp("brisel-consumer-");
  const auto prefix = tmp.path() / "prefix";
  const auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  // The consumer names no include directory of its own: the imported target must carry it.
  const auto build = tmp.path() / "consumer-build";
  // clean_env unsets CMAKE_PREFIX_PATH, so the prefix passed with -D below is what points the
  // consumer at this install.
  ProcessOptions options = clean_env(tmp);
  // Generator, make program and compiler are handed on from the tree under test, so the consumer
  // does not depend on what CMake would pick by itself on this machine.
  const auto configure =
      run_process({BRISEL_CMAKE_COMMAND, "-S", installed_example(prefix).string(), "-B", build.string(), "-G",
                   BRISEL_GENERATOR, "-DCMAKE_MAKE_PROGRAM=" BRISEL_MAKE_PROGRAM,
                   "-DCMAKE_C_COMPILER=" BRISEL_C_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix.string()},
                  options);
  ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
  // The example is configured and built in a directory outside the prefix, which leaves the
  // installed tree as it was.
  const auto built = run_process({BRISEL_CMAKE_COMMAND, "--build", build.string()}, options);
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

  // Each run loads the library afresh and meets its worker still starting up about half the
  // time; only a program that waits that out succeeds every time.
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  // Ten runs make a startup race show: at one chance in two per run, a program that did not wait
  // would get through all ten about once in a thousand times.
  for (int run = 0; run < 10; ++run) {
    const auto idn = run_process({(build / "brisel_idn").string()}, options);
    EXPECT_EQ(idn.exit_code, 0) << "run " << run << ": " << idn.err;
    EXPECT_NE(idn.out.find("analyser-sim"), std::string::npos) << idn.out;
  }
}

TEST(CConsumer, AnotherMajorVersionIsRefused) {
  TempDir tmp("brisel-consumer-");
  const auto prefix = tmp.path() / "prefix";
  const auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  // The configure step is the same as for a working consumer except for the wanted version, 3, so
  // that the version is the one reason left for a refusal.
  const auto configure = run_process(
      {BRISEL_CMAKE_COMMAND, "-S", installed_example(prefix).string(), "-B", (tmp.path() / "consumer-build").string(),
       "-G", BRISEL_GENERATOR, "-DCMAKE_MAKE_PROGRAM=" BRISEL_MAKE_PROGRAM, "-DCMAKE_C_COMPILER=" BRISEL_C_COMPILER,
       "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DBRISEL_WANTED_VERSION=3"},
      clean_env(tmp));
  EXPECT_NE(configure.exit_code, 0) << configure.out;
  // A configure step can fail for many reasons. CMake names the version of a package it found and
  // turned down, so this text shows that the package was seen and refused.
  EXPECT_NE(configure.err.find("version: 2.0.0"), std::string::npos) << configure.err;
}

TEST(CConsumer, BuildsThroughPkgConfigAndAsksTheStandInWhoItIs) {
  TempDir tmp("brisel-consumer-");
  const auto prefix = tmp.path() / "prefix";
  const auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  ProcessOptions options = clean_env(tmp);
  // clean_env has taken this variable away; setting it again makes pkg-config look in the new
  // prefix first.
  options.env["PKG_CONFIG_PATH"] = (prefix / "lib" / "pkgconfig").string();
  const auto flags = run_process({"pkg-config", "--cflags", "--libs", "brisel"}, options);
  ASSERT_EQ(flags.exit_code, 0) << flags.err;
  const auto libdir = run_process({"pkg-config", "--variable=libdir", "brisel"}, options);
  ASSERT_EQ(libdir.exit_code, 0) << libdir.err;
  // The package file may spell the directory another way, for example with "..", so both sides are
  // resolved before they are compared.
  EXPECT_EQ(fs::canonical(words(libdir.out).at(0)), fs::canonical(prefix / "lib"));

  // A library outside the loader's search path is found through the run path the user gives.
  const auto program = tmp.path() / "brisel_idn";
  // With -Werror, a warning that the installed header or the example raises in plain C fails the
  // test.
  std::vector<std::string> argv = {BRISEL_C_COMPILER,
                                   "-Wall",
                                   "-Wextra",
                                   "-Werror",
                                   "-o",
                                   program.string(),
                                   (installed_example(prefix) / "brisel_idn.c").string()};
  // The flags follow the source file because a linker that works from left to right takes from a
  // library only what earlier inputs have asked for.
  for (const auto& flag : words(flags.out)) argv.push_back(flag);
  // clean_env unsets LD_LIBRARY_PATH, so without this run path the compiled program would link but
  // not start.
  argv.push_back("-Wl,-rpath," + words(libdir.out).at(0));
  const auto compiled = run_process(argv, options);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;

  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  const auto idn = run_process({program.string()}, options);
  EXPECT_EQ(idn.exit_code, 0) << idn.err;
  EXPECT_NE(idn.out.find("analyser-sim"), std::string::npos) << idn.out;
}

/// A man page as the formatter lays it out for an 80-column terminal, without emphasis.
std::string formatted_man_page(const fs::path& page) {
  // Width and locale are fixed, and the variables that alter man's formatting are removed, so the
  // text does not depend on the settings of whoever runs the tests.
  ProcessOptions options;
  options.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}};
  options.unset_env = {"MAN_KEEP_FORMATTING", "MANROFFOPT", "MANOPT"};
  const auto result = run_process({"man", "--local-file", page.string()}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

/// Lines wider than 80 columns, counted in characters (the formatter writes UTF-8 hyphens).
std::vector<std::string> wider_than_80(const std::string& text) {
  std::vector<std::string> wide;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // In UTF-8 every byte after the first of a character has the form 10xxxxxx, and those are not
    // counted. The hyphen U+2010 is the bytes E2 80 90 and so counts as one column, not three.
    const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (columns > 80) wide.push_back(line);
  }
  return wide;
}

/// The names of the tools that the installed server lists.
std::vector<std::string> listed_tools(const fs::path& server) {
  ProcessOptions options;
  // Each message stands on a line of its own. The input ends after the third, which closes the
  // session and lets the server exit, so run_process can return.
  options.stdin_text = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                       R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                       "\n"
                       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                       "\n";
  const auto result = run_process({server.string()}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The answer to tools/list is the line of id 2; each tool's name is its only "name" key.
  std::string answer;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // If no line carries id 2, `answer` stays empty and so does the list of names, which the
    // calling test rejects.
    if (line.find(R"("id":2)") != std::string::npos) answer = line;
  }
  std::vector<std::string> names;
  const std::string key = R"("name":")";
  for (auto at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
    // The key is eight characters long, so a name starts at `at` + 8 and runs up to the next
    // quote: "name":"list_devices" yields list_devices.
    const auto start = at + key.size();
    names.push_back(answer.substr(start, answer.find('"', start) - start));
  }
  return names;
}

TEST(ManPages, DescribeTheProgramsAndFitEightyColumns) {
  if (!BRISEL_HAVE_MAN_PAGES) GTEST_SKIP() << "this tree was configured without help2man";
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto man1 = prefix / "share" / "man" / "man1";

  std::map<std::string, std::string> pages;
  for (const char* name : {"brisel", "brisel-mcp", "analyser-sim"}) {
    // Compressed as Debian ships them, and reproducibly: no file name or time in the header.
    const auto gz = man1 / (std::string(name) + ".1.gz");
    ASSERT_TRUE(fs::is_regular_file(gz)) << gz;
    // The fixed part of a gzip header is ten bytes, with the flags in byte 3 and the time in bytes
    // 4 to 7.
    const auto header = read_text(gz).substr(0, 10);
    EXPECT_EQ(header.substr(0, 2), "\x1f\x8b") << name;
    EXPECT_EQ(header.substr(4, 4), std::string(4, '\0')) << name << ": a time in the gzip header";
    // The cast comes first because plain char may be signed.
    EXPECT_EQ(static_cast<unsigned char>(header[3]) & 0x08, 0) << name << ": a file name in the gzip header";
    pages[name] = formatted_man_page(gz);
    // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
    // lines that are too wide.
    EXPECT_EQ(wider_than_80(pages[name]), std::vector<std::string>{}) << name;
  }
  // roff's hyphens come out as U+2010 where the formatter hyphenates; the names are unbroken.
  const auto& brisel = pages["brisel"];
  EXPECT_NE(brisel.find("Drive a running Corva application over Brisel"), std::string::npos);
  // The line feeds on both sides match a heading that fills its line and not the same word in
  // running text.
  for (const char* section : {"\nOPTIONS\n", "\nEXIT STATUS\n", "\nENVIRONMENT\n", "\nFILES\n", "\nEXAMPLES\n"}) {
    EXPECT_NE(brisel.find(section), std::string::npos) << section;
  }
  for (const char* variable : {"BRISEL_LIBRARY", "TMPDIR"}) {
    // A line feed and seven spaces are how the page sets out an entry, so a mention in the middle
    // of a sentence does not count as a description.
    EXPECT_NE(brisel.find("\n       " + std::string(variable)), std::string::npos) << variable;
  }
  for (const auto& subcommand : SUBCOMMANDS) {
    // The closing line feed ties the match to a heading for just this subcommand; a usage line
    // with arguments after the name does not pass.
    EXPECT_NE(brisel.find("   brisel " + subcommand + "\n"), std::string::npos) << subcommand;
  }
  // Each subcommand's own options are described; the global ones once, not under each.
  for (const char* option : {"--all", "--transactions-only", "--filter", "--no-timestamp", "--no-header"}) {
    EXPECT_NE(brisel.find("\n       " + std::string(option)), std::string::npos) << option;
  }
  for (const char* option : {"--library", "--app-type"}) {
    // The first search wants the entry with its value, shown as " <". The second starts one
    // character later and drops that part, so a repeated entry is caught even if it is written
    // differently.
    const auto first = brisel.find("\n       " + std::string(option) + " <");
    EXPECT_NE(first, std::string::npos) << option;
    EXPECT_EQ(brisel.find("\n       " + std::string(option), first + 1), std::string::npos) << option << " twice";
  }
  EXPECT_NE(brisel.find("brisel 2.0.0"), std::string::npos);

  const auto& mcp = pages["brisel-mcp"];
  EXPECT_NE(mcp.find("Serve a running Corva application over MCP"), std::string::npos);
  for (const char* option : {"--library", "--app-type", "--timeout"}) {
    EXPECT_NE(mcp.find(option), std::string::npos) << option;
  }
  EXPECT_NE(mcp.find("300 seconds"), std::string::npos);
  // The names come from the installed server itself, so a tool added there without an entry in the
  // page fails here. The check for an empty list keeps the loop from passing with nothing to
  // compare.
  const auto tools = listed_tools(prefix / "bin" / "brisel-mcp");
  EXPECT_FALSE(tools.empty());
  for (const auto& tool : tools) EXPECT_NE(mcp.find("\n       " + tool + "\n"), std::string::npos) << tool;
}

TEST(Completion, OffersEverySubcommandOptionAndValue) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto completion = prefix / "share" / "bash-completion" / "completions" / "brisel";

  // An empty last word stands for a cursor after a space with nothing typed yet, where every
  // subcommand is a candidate.
  const auto subcommands = complete(completion, {"brisel", ""});
  for (const auto& subcommand : SUBCOMMANDS) {
    EXPECT_NE(std::find(subcommands.begin(), subcommands.end(), subcommand), subcommands.end()) << subcommand;
  }
  // After a global option's value the subcommand is still to come.
  EXPECT_EQ(complete(completion, {"brisel", "--timeout", "5", "wait-"}), std::vector<std::string>{"wait-capture"});
  // Comparing whole lists fixes the order of the values as well as the set, so a new application
  // type has to be added here too.
  EXPECT_EQ(complete(completion, {"brisel", "--app-type", ""}),
            (std::vector<std::string>{"kr", "dmx", "gsl", "rjm", "qv", "hz2k", "hz3k"}));
  EXPECT_EQ(complete(completion, {"brisel", "transactions", "--source", ""}),
            (std::vector<std::string>{"exerciser", "la"}));
  // The option comes after a positional argument, so this also shows that a file name already
  // typed does not end option completion.
  EXPECT_EQ(complete(completion, {"brisel", "export-report", "x.csv", "--source", "e"}),
            std::vector<std::string>{"exerciser"});
  const auto options = complete(completion, {"brisel", "transactions", "--"});
  // These are looked up one by one, so the completion may offer further options in any order.
  for (const char* option :
       {"--offset", "--limit", "--filter", "--transactions-only", "--source", "--app-type", "--library", "--timeout"}) {
    EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
  }
  // "--all" belongs to close and "--app-type" is global: a prefix must draw from both groups, in
  // this order.
  EXPECT_EQ(complete(completion, {"brisel", "close", "--a"}), (std::vector<std::string>{"--all", "--app-type"}));
}

TEST(Completion, CompletesPathsAsWholeNamesAndLetsOneDescendIntoADirectory) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto completion = prefix / "share" / "bash-completion" / "completions" / "brisel";

  const auto here = tmp.path() / "work";
  fs::create_directories(here / "captures");
  // Both files have a space in their names, because a completion that splits its candidates at
  // spaces would offer "bus" and "trace.capture.json" as two entries.
  std::ofstream(here / "bus trace.capture.json") << "{}";
  std::ofstream(here / "captures" / "sensor bus.capture.json") << "{}";

  // readline quotes the names and puts a slash, not a space, after a directory only when the
  // completion says the words are file names.
  const auto spec =
      run_process({"bash", "--norc", "-c", "source \"$1\"; complete -p brisel", "bash", completion.string()});
  EXPECT_EQ(spec.exit_code, 0) << spec.err;
  // The listing shows how the completion was registered, which calling the function directly, as
  // complete() does, cannot reveal.
  EXPECT_NE(spec.out.find("-o filenames"), std::string::npos) << spec.out;

  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"brisel", "open", "b"}, {"bus trace.capture.json"}},
      {{"brisel", "open", "bus\\ t"}, {"bus trace.capture.json"}},
      {{"brisel", "open", "\"bus t"}, {"bus trace.capture.json"}},
      {{"brisel", "open", "c"}, {"captures"}},
      {{"brisel", "open", "captures/"}, {"captures/sensor bus.capture.json"}},
      {{"brisel", "export-report", "captures/sensor\\ "}, {"captures/sensor bus.capture.json"}},
      {{"brisel", "--library", "captures/s"}, {"captures/sensor bus.capture.json"}},
  };
  for (const auto& c : cases) {
    // The relative names in the cases resolve only because bash runs in the directory made above.
    auto offered = complete(completion, c.line, here);
    // The order in which names are found is not under test, so the offers are sorted before
    // comparing.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, c.expected) << c.line.back();
  }
}

TEST(AwkwardInstall, PrefixWithSpacesWorks) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "a prefix with spaces";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // Running the program matters here: the files could be copied correctly while the library lookup
  // still failed on a path with spaces.
  expect_idn_from(prefix / "bin", tmp);
}

TEST(AwkwardInstall, InstallingTwiceOverItselfKeepsAWorkingTree) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto first = install(prefix);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const auto second = install(prefix);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // CMake prints "Up-to-date" for a file it leaves alone, which shows that the second run met the
  // first one's files and not an empty prefix.
  EXPECT_NE(second.out.find("Up-to-date"), std::string::npos) << second.out;
  // The link is checked again because a second install has to deal with a link that already
  // exists.
  EXPECT_EQ(fs::read_symlink(prefix / "lib" / "libBrisel64.so.2"), "libBrisel64.so.2.0.0");
  expect_idn_from(prefix / "bin", tmp);
}

TEST(AwkwardInstall, DestdirStagesUnderItAndTheStagedTreeRuns) {
  TempDir tmp("brisel-install-");
  const auto stage = tmp.path() / "stage";
  const fs::path prefix = "/opt/brisel-staging-test";
  // If the directory were there already, the later check that nothing was written outside DESTDIR
  // would prove nothing.
  ASSERT_FALSE(fs::exists(prefix));
  ProcessOptions options;
  options.env = {{"DESTDIR", stage.string()}};
  const auto result = install(prefix, options);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_FALSE(fs::exists(prefix)) << "installed outside DESTDIR";

  // relative_path drops the leading slash, giving stage/opt/brisel-staging-test. Joined with its
  // slash, the absolute path would replace `stage` altogether.
  const auto staged = stage / prefix.relative_path();
  expect_idn_from(staged / "bin", tmp);
  // The package files find the tree from their own place, so a staged tree works too.
  ProcessOptions pkg = clean_env(tmp);
  pkg.env["PKG_CONFIG_PATH"] = (staged / "lib" / "pkgconfig").string();
  const auto cflags = run_process({"pkg-config", "--cflags", "brisel"}, pkg);
  ASSERT_EQ(cflags.exit_code, 0) << cflags.err;
  // Exactly one flag is expected, of the form -I<directory>; cutting its first two characters then
  // leaves the directory.
  ASSERT_EQ(words(cflags.out).size(), 1u) << cflags.out;
  const auto include_dir = words(cflags.out).at(0).substr(2);
  EXPECT_TRUE(fs::is_regular_file(fs::path(include_dir) / "brisel" / "brisel.h")) << cflags.out;
}

TEST(AwkwardInstall, PrefixThatCannotBeCreatedFailsWithCMakesMessage) {
  TempDir tmp("brisel-install-");
  // A file where the prefix's directory should be stops even root.
  const auto blocker = tmp.path() / "not-a-directory";
  std::ofstream(blocker) << "x";
  // The prefix lies below a regular file, so creating its directory must fail.
  const auto result = install(blocker / "prefix");
  EXPECT_NE(result.exit_code, 0);
  EXPECT_TRUE(result.exited());
  // Only fragments are matched, which leaves the path and the rest of CMake's wording free.
  EXPECT_NE(result.err.find("CMake Error"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("cannot"), std::string::npos) << result.err;
}

TEST(AwkwardInstall, PrefixWithoutWritePermissionFailsWithCMakesMessage) {
  // Root ignores directory permissions, so the install would succeed and the test would fail for
  // no fault of the tree.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  TempDir tmp("brisel-install-");
  const auto locked = tmp.path() / "locked";
  fs::create_directory(locked);
  // The owner may list and enter the directory but not create anything in it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const auto result = install(locked / "prefix");
  // Access is given back before any check, so that removing the temporary tree does not meet a
  // locked directory.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_TRUE(result.exited());
  EXPECT_NE(result.err.find("CMake Error"), std::string::npos) << result.err;
}

/// The Debian packages under test: built by `cpack -G DEB` in a tree configured for /usr, which
/// scripts/test.sh makes and names in BRISEL_DEB_DIR. The plain tree installs under /usr/local
/// and cannot make them.
class DebianPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("BRISEL_DEB_DIR");
    // An unset variable and an empty one both skip. A skip in SetUp keeps the test body from
    // running, so the bodies can count on debs_ having been read.
    if (dir == nullptr || *dir == '\0')
      GTEST_SKIP() << "BRISEL_DEB_DIR names no packages (scripts/test.sh builds them)";
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".deb") continue;
      const auto name = run_process({"dpkg-deb", "--field", entry.path().string(), "Package"});
      ASSERT_EQ(name.exit_code, 0) << name.err;
      // The key is the package's own name field, not the file name, which usually carries version
      // and architecture too. Two files of one package would leave a single entry.
      debs_[words(name.out).at(0)] = entry.path();
    }
  }

  // Asked for one field, dpkg-deb prints its value without the field name but with a line feed.
  // at() throws for a package that was not found.
  std::string field(const std::string& package, const std::string& name) {
    const auto result = run_process({"dpkg-deb", "--field", debs_.at(package).string(), name});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  std::vector<std::string> contents(const std::string& package) {
    const auto listing = run_process({"dpkg-deb", "--contents", debs_.at(package).string()});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    std::vector<std::string> paths;
    std::istringstream in(listing.out);
    for (std::string line; std::getline(in, line);) {
      // Each listing line begins with mode, owner, size and time; the path starts at " ./".
      const auto at = line.find(" ./");
      if (at == std::string::npos) continue;
      // Skipping two characters, the space and the dot, makes the path begin at its slash. For a
      // link, " ./usr/lib/a.so -> a.so.2" is cut before the arrow, leaving /usr/lib/a.so without
      // its target.
      auto path =
          line.substr(at + 2, line.find(" -> ") == std::string::npos ? std::string::npos : line.find(" -> ") - at - 2);
      // Directories end in a slash and are left out; files and links stay.
      if (!path.ends_with("/")) paths.push_back(path);
    }
    // The caller looks paths up with binary_search, which needs them sorted.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // Unpacks the package's control files below `scratch` and returns one of them. A missing file
  // gives an empty string, which is how the caller checks that a package has no postinst. Repeated
  // calls for one package unpack into the same directory.
  std::string control_file(const std::string& package, const std::string& name, const fs::path& scratch) {
    const auto dir = scratch / ("control-" + package);
    const auto extracted = run_process({"dpkg-deb", "--control", debs_.at(package).string(), dir.string()});
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    return fs::exists(dir / name) ? read_text(dir / name) : std::string();
  }

  // Package name to .deb path, filled by SetUp. The tests assert four entries first, so that a
  // partly built set fails plainly.
  std::map<std::string, fs::path> debs_;
};

TEST_F(DebianPackages, PassLintianWithOnlyTheWarningsTheReadmeJustifies) {
  ASSERT_EQ(debs_.size(), 4u);
  // Only errors make lintian itself fail; warnings are judged below. A display limit of 0 lifts
  // the cap on repeated tags, so no warning is missing from the output that the loop reads.
  std::vector<std::string> argv = {"lintian", "--fail-on", "error", "--tag-display-limit", "0"};
  for (const auto& [package, deb] : debs_) argv.push_back(deb.string());
  const auto lint = run_process(argv, ProcessOptions{.timeout = std::chrono::seconds(600)});
  EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
  // Each remaining warning is explained in the README's section on the packages.
  const std::string readme = read_text(fs::path(BRISEL_SOURCE_DIR) / "README.md");
  std::istringstream in(lint.out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(line.starts_with("E:")) << line;
    if (!line.starts_with("W:")) continue;
    // The search starts at index 2 to pass the colon of "W:". In "W: brisel: some-tag detail" it
    // finds the colon at index 9, and the first word after it is some-tag.
    const auto tag = words(line.substr(line.find(':', 2) + 1)).at(0);
    // The backquotes belong to the match, so a tag is not taken as explained because a longer tag
    // begins with it.
    EXPECT_NE(readme.find("`" + tag + "`"), std::string::npos) << "not justified in the README: " << line;
  }
}

TEST_F(DebianPackages, SplitAsDebianSplitsALibraryAndItsPrograms) {
  ASSERT_EQ(debs_.size(), 4u);
  const std::string libdir = "/usr/lib/" BRISEL_MULTIARCH;
  // `has` and `lacks` together pin a file to its package. The unversioned library link, for one,
  // must be in the development package and must not be in the runtime one.
  struct Case {
    std::string package;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"libbrisel64-2",
       {libdir + "/libBrisel64.so.2", libdir + "/libBrisel64.so.2.0.0"},
       {libdir + "/libBrisel64.so", "/usr/include/brisel/brisel.h"}},
      {"libbrisel64-dev",
       {"/usr/include/brisel/brisel.h", libdir + "/libBrisel64.so", libdir + "/cmake/Brisel/BriselConfig.cmake",
        libdir + "/pkgconfig/brisel.pc", "/usr/share/doc/libbrisel64-dev/examples/brisel_idn.c"},
       {libdir + "/libBrisel64.so.2.0.0"}},
      {"brisel",
       {"/usr/bin/brisel", "/usr/bin/brisel-mcp", "/usr/share/man/man1/brisel.1.gz",
        "/usr/share/man/man1/brisel-mcp.1.gz", "/usr/share/bash-completion/completions/brisel"},
       {"/usr/bin/analyser-sim", libdir + "/libBrisel64.so.2.0.0"}},
      {"brisel-sim",
       {"/usr/bin/analyser-sim", "/usr/share/man/man1/analyser-sim.1.gz",
        "/usr/share/brisel-sim/samples/i2c-sensor-bus.capture.json"},
       {"/usr/bin/brisel"}},
  };
  for (const auto& c : cases) {
    // The lookups below use at(), so a missing package is reported here by name instead of by an
    // exception.
    ASSERT_TRUE(debs_.contains(c.package)) << c.package;
    const auto files = contents(c.package);
    // Whole paths are compared, so libBrisel64.so.2 does not stand in for libBrisel64.so.
    auto has = [&](const std::string& path) { return std::binary_search(files.begin(), files.end(), path); };
    for (const auto& path : c.has) EXPECT_TRUE(has(path)) << c.package << " lacks " << path;
    for (const auto& path : c.lacks) EXPECT_FALSE(has(path)) << c.package << " holds " << path;
    for (const char* doc : {"copyright", "changelog.Debian.gz"}) {
      EXPECT_TRUE(has("/usr/share/doc/" + c.package + "/" + doc)) << c.package << " lacks " << doc;
    }
    EXPECT_NE(field(c.package, "Maintainer").find('@'), std::string::npos) << c.package;
  }

  // The library's package names itself for dpkg-shlibdeps and has ldconfig run by a trigger.
  TempDir tmp("brisel-deb-");
  // Taking the first word strips the line feed, which would otherwise end up inside the expected
  // texts built from the version.
  const auto version = words(field("libbrisel64-2", "Version")).at(0);
  // The line gives library name, SONAME version and the dependency to write for packages that link
  // it, here this version or a later one.
  EXPECT_EQ(control_file("libbrisel64-2", "shlibs", tmp.path()), "libBrisel64 2 libbrisel64-2 (>= " + version + ")\n");
  EXPECT_EQ(control_file("libbrisel64-2", "triggers", tmp.path()), "activate-noawait ldconfig\n");
  // Empty means there is no such script: the trigger alone has to refresh the loader's cache.
  EXPECT_EQ(control_file("libbrisel64-2", "postinst", tmp.path()), "");

  // Dependencies follow what each package links, from dpkg-shlibdeps; the programs load the
  // library at run time, so theirs is stated, and only the stand-in might need Qt Gui.
  struct Depends {
    std::string package;
    std::vector<std::string> needs;
    std::vector<std::string> never;
  };
  // Entries are matched as parts of the Depends line. "libicu" therefore accepts any version
  // suffix, "libqt5" under `never` rules out every package whose name begins so, and "(= version)"
  // demands the very version of the library package.
  const std::vector<Depends> depends = {
      {"libbrisel64-2", {"libqt5core5a", "libqt5network5", "libc6"}, {"libqt5gui5", "libbrisel64"}},
      {"libbrisel64-dev", {"libbrisel64-2 (= " + version + ")"}, {"libqt5"}},
      {"brisel", {"libbrisel64-2 (= " + version + ")", "libicu"}, {"libqt5"}},
      {"brisel-sim", {"libqt5core5a", "libqt5network5"}, {"libbrisel64"}},
  };
  for (const auto& d : depends) {
    const auto line = field(d.package, "Depends");
    for (const auto& need : d.needs) EXPECT_NE(line.find(need), std::string::npos) << d.package << ": " << line;
    for (const auto& never : d.never) EXPECT_EQ(line.find(never), std::string::npos) << d.package << ": " << line;
  }
}

TEST_F(DebianPackages, ExtractedTogetherTheProgramsAndTheExampleRun) {
  ASSERT_EQ(debs_.size(), 4u);
  TempDir tmp("brisel-deb-");
  const auto root = tmp.path() / "root";
  for (const auto& [package, deb] : debs_) {
    // Unpacking needs no root and runs no package scripts. All four go into one root, as they
    // would share a system, so that the links and files of different packages meet.
    const auto extracted = run_process({"dpkg-deb", "-x", deb.string(), root.string()});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  }
  // The system's loader would find the library in the multiarch directory; here the search
  // path says so. The unversioned link is the development package's, so the programs must load
  // the library by its versioned name: without the development package they still run.
  const auto libdir = root / "usr" / "lib" / BRISEL_MULTIARCH;
  fs::remove(libdir / "libBrisel64.so");
  ProcessOptions options = clean_env(tmp);
  // clean_env has removed this variable; it is set again after that call and stays in `options`
  // for every run below.
  options.env["LD_LIBRARY_PATH"] = libdir.string();

  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  const auto idn = run_process({(root / "usr" / "bin" / "brisel").string(), "idn"}, options);
  EXPECT_EQ(idn.exit_code, 0) << idn.err;
  EXPECT_NE(idn.out.find("analyser-sim"), std::string::npos) << idn.out;
  const auto version = run_process({(root / "usr" / "bin" / "brisel-mcp").string(), "--version"}, options);
  EXPECT_EQ(version.out, "brisel-mcp 2.0.0\n") << version.err;

  // The development package's example, built through its pkg-config file.
  fs::create_symlink("libBrisel64.so.2", libdir / "libBrisel64.so");
  // The package file is read from its unpacked place, so its flags must lead into this root and
  // not to /usr.
  options.env["PKG_CONFIG_PATH"] = (libdir / "pkgconfig").string();
  const auto flags = run_process({"pkg-config", "--cflags", "--libs", "brisel"}, options);
  ASSERT_EQ(flags.exit_code, 0) << flags.err;
  const auto program = tmp.path() / "brisel_idn";
  std::vector<std::string> argv = {BRISEL_C_COMPILER,
                                   "-Wall",
                                   "-Wextra",
                                   "-Werror",
                                   "-o",
                                   program.string(),
                                   (root / "usr/share/doc/libbrisel64-dev/examples/brisel_idn.c").string()};
  for (const auto& flag : words(flags.out)) argv.push_back(flag);
  // No run path is added here as in the plain pkg-config test; the program finds the library
  // through the search path in `options`.
  const auto compiled = run_process(argv, options);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
  const auto example = run_process({program.string()}, options);
  EXPECT_EQ(example.exit_code, 0) << example.err;
  EXPECT_NE(example.out.find("analyser-sim"), std::string::npos) << example.out;
}

}  // namespace
}  // namespace brisel::testing

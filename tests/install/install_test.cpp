// The installed tree as users and other projects meet it: the layout of `cmake --install`, C
// programs built against it through find_package and pkg-config and run against analyser-sim,
// the installed programs with no environment pointing anywhere, man pages, the completion, the
// Debian package, and the awkward installs (spaces, a blocked prefix, twice over, DESTDIR).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

ProcessResult install(const fs::path& prefix, const ProcessOptions& base = {}) {
  ProcessOptions options = base;
  options.timeout = std::chrono::seconds(300);
  return run_process({BRISEL_CMAKE_COMMAND, "--install", BRISEL_BUILD_DIR, "--prefix", prefix.string()}, options);
}

/// Options for a child that must find everything from its own place: no library path, no
/// BRISEL_LIBRARY, and the private TMPDIR where the stand-in keeps its socket.
ProcessOptions clean_env(const TempDir& tmp) {
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp.path().string()}};
  options.unset_env = {"BRISEL_LIBRARY", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH"};
  return options;
}

/// Runs `<bin>/brisel idn` against a fresh analyser-sim and expects the stand-in's identity.
void expect_idn_from(const fs::path& bin, const TempDir& tmp) {
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  const auto idn = run_process({(bin / "brisel").string(), "idn"}, clean_env(tmp));
  EXPECT_EQ(idn.exit_code, 0) << idn.err;
  EXPECT_NE(idn.out.find("analyser-sim"), std::string::npos) << idn.out;
  EXPECT_EQ(idn.err, "");
}

/// The completions bash offers for a command line whose last word is being typed.
std::vector<std::string> complete(const fs::path& completion, const std::vector<std::string>& line) {
  std::string script =
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _brisel; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> argv = {"bash", "--norc", "-c", script, "bash", completion.string()};
  argv.insert(argv.end(), line.begin(), line.end());
  const auto result = run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return words(result.out);
}

TEST(InstalledTree, LaysOutProgramsLibraryHeaderAndPackageFiles) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  for (const char* program : {"brisel", "brisel-mcp", "analyser-sim"}) {
    const auto path = prefix / "bin" / program;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << path;
  }
  // The development link names the SONAME link, which names the versioned file.
  const auto lib = prefix / "lib";
  ASSERT_TRUE(fs::is_symlink(lib / "libBrisel64.so"));
  EXPECT_EQ(fs::read_symlink(lib / "libBrisel64.so"), "libBrisel64.so.2");
  ASSERT_TRUE(fs::is_symlink(lib / "libBrisel64.so.2"));
  EXPECT_EQ(fs::read_symlink(lib / "libBrisel64.so.2"), "libBrisel64.so.2.0.0");
  EXPECT_TRUE(fs::is_regular_file(lib / "libBrisel64.so.2.0.0"));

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
    if (ext == ".cmake" || ext == ".pc" || ext == ".h" || ext == ".1" || entry.path().filename() == "brisel") {
      if (entry.path().parent_path().filename() == "bin") continue;
      const auto text = read_text(entry.path());
      EXPECT_EQ(text.find(build_dir), std::string::npos) << entry.path() << " names the build tree";
      EXPECT_EQ(text.find(source_dir), std::string::npos) << entry.path() << " names the source tree";
    }
  }
  for (const char* program : {"brisel", "brisel-mcp", "analyser-sim"}) {
    const auto dynamic = run_process({"readelf", "-d", (prefix / "bin" / program).string()});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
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
  ProcessOptions options = clean_env(tmp);
  const auto configure =
      run_process({BRISEL_CMAKE_COMMAND, "-S", BRISEL_CONSUMER_DIR, "-B", build.string(), "-G", BRISEL_GENERATOR,
                   "-DCMAKE_MAKE_PROGRAM=" BRISEL_MAKE_PROGRAM, "-DCMAKE_C_COMPILER=" BRISEL_C_COMPILER,
                   "-DCMAKE_PREFIX_PATH=" + prefix.string()},
                  options);
  ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
  const auto built = run_process({BRISEL_CMAKE_COMMAND, "--build", build.string()}, options);
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  const auto idn = run_process({(build / "brisel_idn").string()}, options);
  EXPECT_EQ(idn.exit_code, 0) << idn.err;
  EXPECT_NE(idn.out.find("analyser-sim"), std::string::npos) << idn.out;
}

TEST(CConsumer, AnotherMajorVersionIsRefused) {
  TempDir tmp("brisel-consumer-");
  const auto prefix = tmp.path() / "prefix";
  const auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  const auto configure = run_process(
      {BRISEL_CMAKE_COMMAND, "-S", BRISEL_CONSUMER_DIR, "-B", (tmp.path() / "consumer-build").string(), "-G",
       BRISEL_GENERATOR, "-DCMAKE_MAKE_PROGRAM=" BRISEL_MAKE_PROGRAM, "-DCMAKE_C_COMPILER=" BRISEL_C_COMPILER,
       "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DBRISEL_WANTED_VERSION=3"},
      clean_env(tmp));
  EXPECT_NE(configure.exit_code, 0) << configure.out;
  EXPECT_NE(configure.err.find("version: 2.0.0"), std::string::npos) << configure.err;
}

TEST(CConsumer, BuildsThroughPkgConfigAndAsksTheStandInWhoItIs) {
  TempDir tmp("brisel-consumer-");
  const auto prefix = tmp.path() / "prefix";
  const auto installed = install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  ProcessOptions options = clean_env(tmp);
  options.env["PKG_CONFIG_PATH"] = (prefix / "lib" / "pkgconfig").string();
  const auto flags = run_process({"pkg-config", "--cflags", "--libs", "brisel"}, options);
  ASSERT_EQ(flags.exit_code, 0) << flags.err;
  const auto libdir = run_process({"pkg-config", "--variable=libdir", "brisel"}, options);
  ASSERT_EQ(libdir.exit_code, 0) << libdir.err;
  EXPECT_EQ(fs::canonical(words(libdir.out).at(0)), fs::canonical(prefix / "lib"));

  // A library outside the loader's search path is found through the run path the user gives.
  const auto program = tmp.path() / "brisel_idn";
  std::vector<std::string> argv = {BRISEL_C_COMPILER,
                                   "-Wall",
                                   "-Wextra",
                                   "-Werror",
                                   "-o",
                                   program.string(),
                                   std::string(BRISEL_CONSUMER_DIR) + "/brisel_idn.c"};
  for (const auto& flag : words(flags.out)) argv.push_back(flag);
  argv.push_back("-Wl,-rpath," + words(libdir.out).at(0));
  const auto compiled = run_process(argv, options);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;

  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  const auto idn = run_process({program.string()}, options);
  EXPECT_EQ(idn.exit_code, 0) << idn.err;
  EXPECT_NE(idn.out.find("analyser-sim"), std::string::npos) << idn.out;
}

TEST(ManPages, DescribeBothProgramsAndEverySubcommand) {
  if (!BRISEL_HAVE_MAN_PAGES) GTEST_SKIP() << "this tree was configured without help2man";
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  // roff writes a hyphen as \- ; read it back as the program wrote it.
  auto page = [&](const char* name) {
    std::string text = read_text(prefix / "share" / "man" / "man1" / (std::string(name) + ".1"));
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    return text;
  };
  const auto brisel = page("brisel");
  EXPECT_NE(brisel.find("Drive a running Corva application over Brisel"), std::string::npos);
  for (const auto& subcommand : SUBCOMMANDS) {
    EXPECT_NE(brisel.find(subcommand), std::string::npos) << subcommand;
  }
  // Each subcommand's own options too, not only the global ones.
  for (const char* option : {"--all", "--transactions-only", "--filter", "--no-timestamp", "--no-header"}) {
    EXPECT_NE(brisel.find(option), std::string::npos) << option;
  }
  EXPECT_NE(brisel.find("brisel 2.0.0"), std::string::npos);
  const auto mcp = page("brisel-mcp");
  EXPECT_NE(mcp.find("Serve a running Corva application over MCP"), std::string::npos);
  for (const char* option : {"--library", "--app-type", "--timeout"}) {
    EXPECT_NE(mcp.find(option), std::string::npos) << option;
  }
}

TEST(Completion, OffersEverySubcommandOptionAndValue) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto completion = prefix / "share" / "bash-completion" / "completions" / "brisel";

  const auto subcommands = complete(completion, {"brisel", ""});
  for (const auto& subcommand : SUBCOMMANDS) {
    EXPECT_NE(std::find(subcommands.begin(), subcommands.end(), subcommand), subcommands.end()) << subcommand;
  }
  // After a global option's value the subcommand is still to come.
  EXPECT_EQ(complete(completion, {"brisel", "--timeout", "5", "wait-"}), std::vector<std::string>{"wait-capture"});
  EXPECT_EQ(complete(completion, {"brisel", "--app-type", ""}),
            (std::vector<std::string>{"kr", "dmx", "gsl", "rjm", "qv", "hz2k", "hz3k"}));
  EXPECT_EQ(complete(completion, {"brisel", "transactions", "--source", ""}),
            (std::vector<std::string>{"exerciser", "la"}));
  EXPECT_EQ(complete(completion, {"brisel", "export-report", "x.csv", "--source", "e"}),
            std::vector<std::string>{"exerciser"});
  const auto options = complete(completion, {"brisel", "transactions", "--"});
  for (const char* option :
       {"--offset", "--limit", "--filter", "--transactions-only", "--source", "--app-type", "--library", "--timeout"}) {
    EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
  }
  EXPECT_EQ(complete(completion, {"brisel", "close", "--a"}), (std::vector<std::string>{"--all", "--app-type"}));
}

TEST(AwkwardInstall, PrefixWithSpacesWorks) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "a prefix with spaces";
  const auto result = install(prefix);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  expect_idn_from(prefix / "bin", tmp);
}

TEST(AwkwardInstall, InstallingTwiceOverItselfKeepsAWorkingTree) {
  TempDir tmp("brisel-install-");
  const auto prefix = tmp.path() / "prefix";
  const auto first = install(prefix);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const auto second = install(prefix);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Up-to-date"), std::string::npos) << second.out;
  EXPECT_EQ(fs::read_symlink(prefix / "lib" / "libBrisel64.so.2"), "libBrisel64.so.2.0.0");
  expect_idn_from(prefix / "bin", tmp);
}

TEST(AwkwardInstall, DestdirStagesUnderItAndTheStagedTreeRuns) {
  TempDir tmp("brisel-install-");
  const auto stage = tmp.path() / "stage";
  const fs::path prefix = "/opt/brisel-staging-test";
  ASSERT_FALSE(fs::exists(prefix));
  ProcessOptions options;
  options.env = {{"DESTDIR", stage.string()}};
  const auto result = install(prefix, options);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_FALSE(fs::exists(prefix)) << "installed outside DESTDIR";

  const auto staged = stage / prefix.relative_path();
  expect_idn_from(staged / "bin", tmp);
  // The package files find the tree from their own place, so a staged tree works too.
  ProcessOptions pkg = clean_env(tmp);
  pkg.env["PKG_CONFIG_PATH"] = (staged / "lib" / "pkgconfig").string();
  const auto cflags = run_process({"pkg-config", "--cflags", "brisel"}, pkg);
  ASSERT_EQ(cflags.exit_code, 0) << cflags.err;
  ASSERT_EQ(words(cflags.out).size(), 1u) << cflags.out;
  const auto include_dir = words(cflags.out).at(0).substr(2);
  EXPECT_TRUE(fs::is_regular_file(fs::path(include_dir) / "brisel" / "brisel.h")) << cflags.out;
}

TEST(AwkwardInstall, PrefixThatCannotBeCreatedFailsWithCMakesMessage) {
  TempDir tmp("brisel-install-");
  // A file where the prefix's directory should be stops even root.
  const auto blocker = tmp.path() / "not-a-directory";
  std::ofstream(blocker) << "x";
  const auto result = install(blocker / "prefix");
  EXPECT_NE(result.exit_code, 0);
  EXPECT_TRUE(result.exited());
  EXPECT_NE(result.err.find("CMake Error"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("cannot"), std::string::npos) << result.err;
}

TEST(AwkwardInstall, PrefixWithoutWritePermissionFailsWithCMakesMessage) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  TempDir tmp("brisel-install-");
  const auto locked = tmp.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const auto result = install(locked / "prefix");
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_TRUE(result.exited());
  EXPECT_NE(result.err.find("CMake Error"), std::string::npos) << result.err;
}

TEST(DebianPackage, DependsAreComputedAndTheExtractedTreeRuns) {
  TempDir tmp("brisel-deb-");
  const auto out = tmp.path() / "packages";
  const auto packed =
      run_process({BRISEL_CPACK_COMMAND, "--config", std::string(BRISEL_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB",
                   "-B", out.string()},
                  ProcessOptions{.timeout = std::chrono::seconds(600)});
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << packed.out;

  const auto depends = run_process({"dpkg-deb", "-f", deb.string(), "Depends"});
  ASSERT_EQ(depends.exit_code, 0) << depends.err;
  for (const char* runtime : {"libqt5core5a", "libqt5network5", "libicu"}) {
    EXPECT_NE(depends.out.find(runtime), std::string::npos) << runtime << " missing from " << depends.out;
  }

  const auto root = tmp.path() / "root";
  const auto extracted = run_process({"dpkg-deb", "-x", deb.string(), root.string()});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  const auto version = run_process({(root / "usr" / "bin" / "brisel").string(), "--version"}, clean_env(tmp));
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "brisel 2.0.0\n");
  EXPECT_TRUE(fs::is_regular_file(root / "usr" / "include" / "brisel" / "brisel.h"));
  expect_idn_from(root / "usr" / "bin", tmp);
}

}  // namespace
}  // namespace brisel::testing

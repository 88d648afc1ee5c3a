// Bad input on Windows, through brisel.exe as a user runs it: a library that is not a 64-bit
// DLL or lacks an export or its Qt, a planted library, paths past 260 characters or outside the
// ANSI code page, a temporary directory that does not exist. Each gives brisel's usual clear error (or works, where it
// works on Linux too), and nothing is left behind in the temporary directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brisel::testing {
namespace {

namespace fs = std::filesystem;

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

const std::string NOT_RUNNING = "the application is not running (no Corva_KR40 server)";

std::string load_failure(const fs::path& library) {
  return "could not load the Brisel client library from " + utf8_text(library) + ": LoadLibraryExW failed";
}

/// brisel with `library`; its private temporary directory must be empty afterwards.
ProcessResult run_brisel(const fs::path& library, const std::vector<std::string>& args = {"idn"}) {
  TempDir tmp;
  std::vector<std::string> argv{utf8_text(bin_dir() / "brisel.exe"), "--library=" + utf8_text(library)};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = {{"TMPDIR", tmp.path().string()}};
  options.unset_env = {"BRISEL_LIBRARY"};
  options.timeout = std::chrono::seconds(60);
  ProcessResult run = run_process(argv, options);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(utf8_text(entry.path()));
  EXPECT_EQ(left, std::vector<std::string>{});
  return run;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BadLibrary : public ::testing::Test {
 protected:
  TempDir folder_;
};

TEST_F(BadLibrary, NotADllIsRefusedByTheLoader) {
  const fs::path library = folder_.path() / "Brisel64.dll";
  write_file(library, "this is text, not a program\r\n");
  const ProcessResult run = run_brisel(library);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(load_failure(library)), std::string::npos) << run.err;
}

TEST_F(BadLibrary, ThirtyTwoBitDllIsRefusedByTheLoader) {
  // The fake client library with its machine field set to i386, as a 32-bit build has it.
  std::string image = read_file(fs::path(BRISEL_FAKE_LIBRARY));
  ASSERT_GT(image.size(), 0x40u);
  const std::uint32_t pe = static_cast<std::uint8_t>(image[0x3c]) | static_cast<std::uint8_t>(image[0x3d]) << 8;
  ASSERT_EQ(image.substr(pe, 4), std::string("PE\0\0", 4));
  image[pe + 4] = 0x4c;  // IMAGE_FILE_MACHINE_I386, little-endian
  image[pe + 5] = 0x01;
  const fs::path library = folder_.path() / "Brisel64.dll";
  write_file(library, image);
  const ProcessResult run = run_brisel(library);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(load_failure(library)), std::string::npos) << run.err;
}

TEST_F(BadLibrary, DllLackingOneExportIsNamedWithTheExport) {
  const fs::path library = fs::path(BRISEL_LACKING_LIBRARY);
  const ProcessResult run = run_brisel(library);
  EXPECT_EQ(run.exit_code, 1);
  const std::string expected = "the Brisel client library at " + utf8_text(library) + " does not export viErrCode";
  EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
}

/// The real library copied to `folder` (made with its parents); Qt's DLLs are found beside brisel.exe.
fs::path copy_of_library(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(library_path(), folder / "Brisel64.dll");
  return folder / "Brisel64.dll";
}

// A long path and one outside the ANSI code page both load, as they do on Linux: the library
// answers that no application runs (no stand-in runs beside these tests).
TEST_F(BadLibrary, PathLongerThan260CharactersLoads) {
  fs::path folder = folder_.path();
  while (folder.native().size() < 300) folder /= std::string(60, 'd');
  const fs::path library = copy_of_library(folder);
  ASSERT_GT(library.native().size(), 260u);
  const ProcessResult run = run_brisel(library);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(NOT_RUNNING), std::string::npos) << run.err;
}

TEST_F(BadLibrary, PathOutsideTheAnsiCodePageLoads) {
  const fs::path library = copy_of_library(folder_.path() / utf8_path("Библиотека 中文 Ω"));
  const ProcessResult run = run_brisel(library);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(NOT_RUNNING), std::string::npos) << run.err;
}

TEST_F(BadLibrary, MissingPathOutsideTheAnsiCodePageIsNamedIntact) {
  const fs::path library = folder_.path() / utf8_path("Библиотека 中文 Ω") / "Brisel64.dll";
  const ProcessResult run = run_brisel(library);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(load_failure(library)), std::string::npos) << run.err;
}

/// brisel.exe with the GCC runtime DLLs it needs in `folder`, and neither the client library
/// nor Qt beside it.
fs::path program_alone(const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(bin_dir())) {
    const std::string name = utf8_text(entry.path().filename());
    if (name == "brisel.exe" || (name.starts_with("lib") && name.ends_with(".dll")))
      fs::copy_file(entry.path(), folder / entry.path().filename());
  }
  return folder / "brisel.exe";
}

/// Runs `argv` with BRISEL_LIBRARY unset and `options` on top.
ProcessResult run_alone(const std::vector<std::string>& argv, ProcessOptions options = {}) {
  TempDir tmp;
  options.env["TMPDIR"] = tmp.path().string();
  options.unset_env = {"BRISEL_LIBRARY"};
  options.timeout = std::chrono::seconds(60);
  return run_process(argv, options);
}

TEST_F(BadLibrary, LibraryInAFolderWithItsQtLoadsForAProgramWithoutQtBesideIt) {
  const fs::path program = program_alone(folder_.path() / "program");
  const fs::path vendor = folder_.path() / utf8_path("vendor é");
  fs::create_directories(vendor);
  for (const char* name : {"Brisel64.dll", "Qt5Core.dll", "Qt5Network.dll"})
    fs::copy_file(bin_dir() / name, vendor / name);
  const ProcessResult run = run_alone({utf8_text(program), "--library=" + utf8_text(vendor / "Brisel64.dll"), "idn"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(NOT_RUNNING), std::string::npos) << run.err;
}

TEST_F(BadLibrary, LibraryWithoutItsQtNamesWhatIsMissing) {
  const fs::path program = program_alone(folder_.path() / "program");
  const fs::path library = copy_of_library(folder_.path() / "alone");
  const ProcessResult run = run_alone({utf8_text(program), "--library=" + utf8_text(library), "idn"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(load_failure(library) + ": a DLL it needs was not found: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Qt5Core.dll"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Qt5Network.dll"), std::string::npos) << run.err;
}

// With no client library beside brisel.exe, one of that name in the current directory or on
// PATH is never loaded: a DLL put there would run with the user's rights.
TEST_F(BadLibrary, PlantedLibraryInTheCurrentDirectoryOrOnPathNeverRuns) {
  const fs::path program = program_alone(folder_.path() / "program");
  for (const char* folder : {"current", "on path"}) {
    fs::create_directories(folder_.path() / folder);
    fs::copy_file(BRISEL_PLANTED_LIBRARY, folder_.path() / folder / "Brisel64.dll");
  }
  ProcessOptions options;
  options.working_dir = folder_.path() / "current";
  const char* path = std::getenv("PATH");
  options.env["PATH"] = (folder_.path() / "on path").string() + ";" + (path ? path : "");
  const ProcessResult run = run_alone({utf8_text(program), "idn"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(load_failure("Brisel64.dll")), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(folder_.path() / "current" / "planted-library-ran"));
  EXPECT_FALSE(fs::exists(folder_.path() / "on path" / "planted-library-ran"));
}

// brisel-mcp.exe takes its arguments from the UTF-16 command line too: a value outside the ANSI
// code page comes back in its error whole, not with its letters turned into question marks.
TEST(McpServerArguments, AValueOutsideTheAnsiCodePageArrivesIntact) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  const ProcessResult run = run_process({utf8_text(bin_dir() / "brisel-mcp.exe"), "--timeout", "Библиотека"}, options);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find("value Библиотека is not a whole number of seconds"), std::string::npos) << run.err;
}

TEST(BadTemporaryDirectory, ReadingAReportSaysSoAndMakesNothing) {
  // The report reaches brisel through a temporary export file.
  TempDir tmp;
  SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path(), {"--quiet", "--open", utf8_text(samples_dir() / "i2c-sensor-bus.capture.json")}))
      << sim.error();
  const fs::path missing = tmp.path() / "no-such-folder";
  ProcessOptions options;
  options.env = {{"TMPDIR", missing.string()}, {"BRISEL_LIBRARY", library_path().string()}};
  options.timeout = std::chrono::seconds(60);
  const ProcessResult run = run_process({(bin_dir() / "brisel.exe").string(), "transactions"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("could not create a temporary export file in " + utf8_text(missing)), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace brisel::testing

// The operating-system services of the core, against the real file system and environment.
#include "core/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brisel {
namespace {

namespace fs = std::filesystem;

// A name outside ASCII, written as UTF-8: it has to survive the trip through the system's
// own text form and back.
const std::string WIDE_NAME = "brisel-\xC3\xA9t\xC3\xA9-\xE2\x82\xAC";

// Sets or unsets a variable in the process environment as the system keeps it.
void set_variable(const std::string& name, const std::string* value) {
#ifdef _WIN32
  auto wide = [](const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())).wstring(); };
  ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("brisel-platform-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(PlatformTest, PrivateFileIsCreatedOnlyOnce) {
  const fs::path file = dir_ / from_utf8(WIDE_NAME + ".csv");
  EXPECT_FALSE(platform::create_private_file(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(platform::create_private_file(file), std::errc::file_exists);

  const std::error_code missing_folder = platform::create_private_file(dir_ / "no" / "such.csv");
  EXPECT_TRUE(missing_folder);
  EXPECT_NE(missing_folder, std::errc::file_exists);
}

TEST_F(PlatformTest, SizeIsGivenForRegularFilesOnly) {
  const fs::path file = dir_ / from_utf8(WIDE_NAME);
  std::ofstream(file, std::ios::binary) << "twelve bytes";
  EXPECT_EQ(platform::regular_file_size(file), 12u);
  EXPECT_EQ(platform::regular_file_size(dir_), std::nullopt);
  EXPECT_EQ(platform::regular_file_size(dir_ / "missing"), std::nullopt);
  EXPECT_FALSE(platform::SharedReadFile::open(dir_ / "missing"));
  EXPECT_FALSE(platform::SharedReadFile::open(dir_));
}

// A stamp stays as long as the file is neither written nor replaced, and tells apart a file
// written since (its modification time moved, its length the same) and another file put at
// the path (the older one kept, so that its identity cannot be handed out again).
TEST_F(PlatformTest, StampTellsAFileWrittenOrReplacedSince) {
  const fs::path file = dir_ / from_utf8(WIDE_NAME);
  std::ofstream(file, std::ios::binary) << "twelve bytes";
  const auto first = platform::regular_file_stamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 12u);
  EXPECT_EQ(platform::regular_file_stamp(file), first);

  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  const auto written = platform::regular_file_stamp(file);
  ASSERT_TRUE(written);
  EXPECT_NE(written->modified, first->modified);
  EXPECT_EQ(written->file, first->file);
  EXPECT_EQ(written->size, first->size);

  fs::rename(file, dir_ / "older");
  std::ofstream(file, std::ios::binary) << "twelve bytes";
  fs::last_write_time(file, fs::last_write_time(dir_ / "older"));
  const auto replaced = platform::regular_file_stamp(file);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->file, first->file);
  EXPECT_EQ(replaced->modified, written->modified);
  EXPECT_NE(replaced, written);

  EXPECT_EQ(platform::regular_file_stamp(dir_), std::nullopt);
  EXPECT_EQ(platform::regular_file_stamp(dir_ / "missing"), std::nullopt);
}

TEST_F(PlatformTest, FileIsReadWhileItGrowsAndCanBeDeletedMeanwhile) {
  const fs::path file = dir_ / "export.csv";
  std::ofstream writer(file, std::ios::binary);
  writer << "header\n" << std::flush;

  auto reader = platform::SharedReadFile::open(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), 7u);
  writer << "row\n" << std::flush;
  EXPECT_EQ(reader->size(), 11u);

  std::string buffer(64, '\0');
  EXPECT_EQ(reader->read_at(0, buffer.data(), buffer.size()), 11u);
  EXPECT_EQ(buffer.substr(0, 11), "header\nrow\n");
  EXPECT_EQ(reader->read_at(7, buffer.data(), 2), 2u);
  EXPECT_EQ(buffer.substr(0, 2), "ro");
  EXPECT_EQ(reader->read_at(11, buffer.data(), buffer.size()), 0u);
  writer.close();

  // The application's owner removes the file while it is still open for reading here.
  std::error_code removed;
  EXPECT_TRUE(fs::remove(file, removed)) << removed.message();
}

TEST_F(PlatformTest, EnvironmentTellsEmptyFromUnsetAndKeepsUtf8) {
  const std::string name = "BRISEL_PLATFORM_TEST_VARIABLE";
  set_variable(name, nullptr);
  EXPECT_EQ(platform::environment(name.c_str()), std::nullopt);
  const std::string empty;
  set_variable(name, &empty);
  EXPECT_EQ(platform::environment(name.c_str()), "");
  const std::string long_value = WIDE_NAME + std::string(400, 'x');
  set_variable(name, &long_value);
  EXPECT_EQ(platform::environment(name.c_str()), long_value);
  set_variable(name, nullptr);
}

TEST_F(PlatformTest, TemporaryDirectoryFollowsTheUserSettingAsAnAbsolutePath) {
#ifdef _WIN32
  const std::string variable = "TMP";
#else
  const std::string variable = "TMPDIR";
#endif
  const auto saved = platform::environment(variable.c_str());
  const fs::path chosen = dir_ / from_utf8(WIDE_NAME);
  fs::create_directories(chosen);
  const std::string chosen_text = platform::path_text(chosen);
  set_variable(variable, &chosen_text);
  const fs::path found = platform::temp_directory();
  if (saved) {
    set_variable(variable, &*saved);
  } else {
    set_variable(variable, nullptr);
  }

  EXPECT_TRUE(found.is_absolute());
  EXPECT_TRUE(fs::equivalent(found, chosen));
  const std::string text = platform::path_text(found);
  EXPECT_EQ(text.substr(text.size() - WIDE_NAME.size()), WIDE_NAME);
}

TEST(PlatformLibrary, LoadsByBareNameAndFindsExports) {
#ifdef _WIN32
  const std::string system_library = "kernel32.dll";
  const char* exported = "GetCurrentProcessId";
#else
  const std::string system_library = "libc.so.6";
  const char* exported = "getpid";
#endif
  const auto loaded = platform::load_library(system_library, platform::LibrarySearch::ProgramAndSystem);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_NE(platform::find_symbol(*loaded, exported), nullptr);
  EXPECT_EQ(platform::find_symbol(*loaded, "brisel_no_such_export"), nullptr);
  EXPECT_EQ(platform::find_symbol(platform::LoadedLibrary{}, exported), nullptr);
}

TEST(PlatformLibrary, MissingFileGivesTheLoadersText) {
  for (const auto search : {platform::LibrarySearch::ProgramAndSystem, platform::LibrarySearch::ItsOwnFolder}) {
    const auto missing = platform::load_library("brisel-no-such-library-here", search);
    ASSERT_FALSE(missing);
#ifdef _WIN32
    // The system's own reason, as one line of UTF-8 with no final full stop.
    EXPECT_TRUE(missing.error().starts_with("LoadLibraryExW failed: ")) << missing.error();
    EXPECT_EQ(missing.error().find_first_of("\r\n"), std::string::npos) << missing.error();
    EXPECT_FALSE(missing.error().ends_with('.')) << missing.error();
#else
    EXPECT_NE(missing.error().find("brisel-no-such-library-here"), std::string::npos) << missing.error();
#endif
  }
}

TEST(PlatformErrorText, IsOneLineWithNoFinalFullStop) {
#ifdef _WIN32
  const std::error_code error(ERROR_PATH_NOT_FOUND, std::system_category());
#else
  const std::error_code error(ENOENT, std::generic_category());
#endif
  const std::string text = platform::error_text(error);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with('.')) << text;
}

}  // namespace
}  // namespace brisel

// Where the loader looks for the client library on Windows. This program's own folder holds no
// Brisel64.dll: the default name must then not be taken from the current directory or PATH,
// where anyone can put a DLL of that name, while a path given is loaded with the DLLs beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/loader.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;

const char* const MARKER = "planted-library-ran";

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

/// A fresh folder of the test's own under the temporary directory.
class LibrarySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("brisel-search-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::SetEnvironmentVariableW(L"BRISEL_LIBRARY", nullptr);
  }
  void TearDown() override {
    ::SetCurrentDirectoryW(fs::temp_directory_path().c_str());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  /// A copy of `library` as `folder`/`name`, the folder made first.
  fs::path put(const fs::path& library, const fs::path& folder, const char* name = "Brisel64.dll") {
    fs::create_directories(folder);
    fs::copy_file(library, folder / name);
    return folder / name;
  }
  fs::path dir_;
};

TEST_F(LibrarySearch, APlantedDllRunsWhenItsPathIsGiven) {
  // The marker works: the planted DLL leaves it whenever it is loaded.
  const fs::path planted = put(BRISEL_PLANTED_LIBRARY, dir_ / "given");
  const auto library = ClientLibrary::load(utf8_text(planted));
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().message(),
            "the Brisel client library at " + utf8_text(planted) + " does not export viSelectAppType");
  EXPECT_TRUE(fs::exists(dir_ / "given" / MARKER));
}

TEST_F(LibrarySearch, ThePlantedDefaultNameInTheCurrentDirectoryOrOnPathIsNeverLoaded) {
  put(BRISEL_PLANTED_LIBRARY, dir_ / "current");
  put(BRISEL_PLANTED_LIBRARY, dir_ / "on path");
  ASSERT_TRUE(::SetCurrentDirectoryW((dir_ / "current").c_str()));
  std::wstring path(32768, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  ::SetEnvironmentVariableW(L"PATH", ((dir_ / "on path").wstring() + L";" + path).c_str());

  const auto library = ClientLibrary::load(std::nullopt);
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
  ASSERT_FALSE(library);
  EXPECT_TRUE(library.error().message().starts_with(
      "could not load the Brisel client library from Brisel64.dll: LoadLibraryExW failed"))
      << library.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "current" / MARKER));
  EXPECT_FALSE(fs::exists(dir_ / "on path" / MARKER));
}

TEST_F(LibrarySearch, AGivenPathFindsTheDllsItNeedsBesideIt) {
  // Neither the program's folder nor the system's holds the dependency; its own folder does.
  const fs::path folder = dir_ / "vendor é";
  put(BRISEL_DEPENDENCY, folder, "brisel_test_dependency.dll");
  const fs::path dependent = put(BRISEL_DEPENDENT_LIBRARY, folder);
  for (const bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment ? "BRISEL_LIBRARY" : "--library");
    if (from_environment) ::SetEnvironmentVariableW(L"BRISEL_LIBRARY", dependent.c_str());
    const auto library = ClientLibrary::load(from_environment ? std::nullopt : std::optional(utf8_text(dependent)));
    ASSERT_TRUE(library) << library.error().message();
    EXPECT_EQ(library->viErrCode(), 15);  // the fake's own answer
  }
}

TEST_F(LibrarySearch, AGivenRelativePathIsTheCurrentDirectorysAndFindsItsDllsToo) {
  put(BRISEL_DEPENDENCY, dir_ / "vendor", "brisel_test_dependency.dll");
  put(BRISEL_DEPENDENT_LIBRARY, dir_ / "vendor");
  ASSERT_TRUE(::SetCurrentDirectoryW(dir_.c_str()));
  const auto library = ClientLibrary::load("vendor/Brisel64.dll");
  ASSERT_TRUE(library) << library.error().message();
  EXPECT_EQ(library->viErrCode(), 15);
}

TEST_F(LibrarySearch, AMissingDependencyIsNamed) {
  const fs::path dependent = put(BRISEL_DEPENDENT_LIBRARY, dir_ / "alone");
  const auto library = ClientLibrary::load(utf8_text(dependent));
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().message(), "could not load the Brisel client library from " + utf8_text(dependent) +
                                           ": LoadLibraryExW failed: a DLL it needs was not found: "
                                           "brisel_test_dependency.dll");
}

}  // namespace
}  // namespace brisel

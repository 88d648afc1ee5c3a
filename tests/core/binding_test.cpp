// Binding the client library from real shared objects built for the purpose.
#include "core/loader.h"
#include "core/status.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/clock.h"
#include "core/platform.h"

namespace brisel {
namespace {

// These tests load real shared objects, each built with a different set of exports, and check
// which one is bound and which error comes back. An explicit path is the sole candidate; without
// one, a non-empty BRISEL_LIBRARY is tried and then the default name. The fixture clears that
// variable before each of its tests, because it is shared by the whole process and would change
// which candidate comes first. The last tests cover type names and deadlines and need no library.
constexpr const char* MISSING_PATH = "/nonexistent/brisel-test/libBrisel64.so";

// Keeps BRISEL_LIBRARY as it was around each test.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before unsetenv, which may invalidate the pointer that getenv returned.
    if (const char* value = std::getenv("BRISEL_LIBRARY")) saved_ = value;
    unsetenv("BRISEL_LIBRARY");
  }
  void TearDown() override {
    // An optional keeps a variable that was set but empty apart from one that was unset, so both
    // are restored as they were.
    if (saved_) {
      setenv("BRISEL_LIBRARY", saved_->c_str(), 1);
    } else {
      unsetenv("BRISEL_LIBRARY");
    }
  }
  static bool resident(const char* path) {
    // RTLD_NOLOAD gives a handle only if the object is already in the process and loads nothing
    // itself. A handle it does give adds a reference, so it has to be closed again or the check
    // would keep the library loaded.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }
  static bool default_is_loadable() {
    void* handle = dlopen(platform::default_library_name(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }

  std::optional<std::string> saved_;
};

// The numbers come from the fake: 5 + 1000 for the type, the length of "*IDN?" for the write and
// capacity + 1 for the read. A slot bound to the wrong export would give another number in nearly
// all cases.
void expect_bound_to_complete_fake(const ClientLibrary& library) {
  char buffer[4];
  EXPECT_EQ(library.viSelectAppType(5), 1005);
  EXPECT_EQ(library.viOpenRM(), 11);
  EXPECT_EQ(library.viCloseRM(), 12);
  EXPECT_EQ(library.viWrite("*IDN?"), 5);
  EXPECT_EQ(library.viRead(buffer, 4), 5);
  EXPECT_EQ(library.viErrCode(), 15);
  EXPECT_EQ(library.viGetCommandResult(), 16);
}

TEST_F(BindingTest, BindsEverySlotToItsNamedExportAndKeepsTheLibraryLoaded) {
  auto library = ClientLibrary::load(std::string(FAKE_COMPLETE));
  ASSERT_TRUE(library.has_value()) << library.error().message();
  expect_bound_to_complete_fake(*library);
  EXPECT_TRUE(resident(FAKE_COMPLETE));
}

// viWriteFromFile is optional: its absence must not make the load fail.
TEST_F(BindingTest, LibraryWithoutWriteFromFileBinds) {
  auto library = ClientLibrary::load(std::string(FAKE_NO_WRITE_FROM_FILE));
  ASSERT_TRUE(library.has_value()) << library.error().message();
  EXPECT_EQ(library->viErrCode(), 15);
}

// The second library lacks viErrCode and viGetCommandResult as well, yet the error must name
// viSelectAppType, the first one missing.
TEST_F(BindingTest, FirstMissingEntryPointIsNamedAndTheLibraryUnloaded) {
  const struct {
    const char* path;
    std::string_view symbol;
  } cases[] = {
      {FAKE_NO_ERR_CODE, "viErrCode"},
      {FAKE_NO_SELECT_AND_LATER, "viSelectAppType"},
  };
  for (const auto& c : cases) {
    auto library = ClientLibrary::load(std::string(c.path));
    ASSERT_FALSE(library.has_value());
    const auto* error = library.error().as<err::MissingSymbol>();
    ASSERT_NE(error, nullptr) << library.error().message();
    EXPECT_EQ(error->symbol, c.symbol);
    EXPECT_EQ(error->path, c.path);
    EXPECT_EQ(library.error().message(),
              "the Brisel client library at " + std::string(c.path) + " does not export " + std::string(c.symbol));
    // A failed bind has to release its handle, otherwise the half-usable library would stay in the
    // process.
    EXPECT_FALSE(resident(c.path));
  }
}

TEST_F(BindingTest, ExplicitPathIsTheOnlyCandidate) {
  // The variable points to a library that would load, so any fallback from the explicit path would
  // show up as a success.
  setenv("BRISEL_LIBRARY", FAKE_COMPLETE, 1);
  auto library = ClientLibrary::load(std::string(MISSING_PATH));
  ASSERT_FALSE(library.has_value());
  const auto* error = library.error().as<err::LibraryLoad>();
  ASSERT_NE(error, nullptr) << library.error().message();
  EXPECT_EQ(error->path, MISSING_PATH);
  EXPECT_FALSE(error->source.empty());
  // The loader's own text differs between systems, so it is taken from the error and only the
  // words around it are fixed.
  EXPECT_EQ(library.error().message(),
            "could not load the Brisel client library from " + std::string(MISSING_PATH) + ": " + error->source);
}

// On glibc, dlopen with an empty name returns the main program, so an empty path has to be turned
// down before it gets there.
TEST_F(BindingTest, EmptyExplicitPathFailsToLoadRatherThanBindingTheProgram) {
  auto library = ClientLibrary::load(std::string());
  ASSERT_FALSE(library.has_value());
  const auto* error = library.error().as<err::LibraryLoad>();
  ASSERT_NE(error, nullptr) << library.error().message();
  EXPECT_EQ(error->path, "");
}

TEST_F(BindingTest, EnvironmentVariableIsUsedWithoutAnExplicitPath) {
  setenv("BRISEL_LIBRARY", FAKE_COMPLETE, 1);
  auto library = ClientLibrary::load(std::nullopt);
  ASSERT_TRUE(library.has_value()) << library.error().message();
  expect_bound_to_complete_fake(*library);
}

TEST_F(BindingTest, FirstCandidatesErrorIsReportedWhenAllFail) {
  // With a loadable default the load would succeed and there would be no error to examine.
  if (default_is_loadable()) GTEST_SKIP() << "the default library name is loadable here";
  setenv("BRISEL_LIBRARY", MISSING_PATH, 1);
  auto library = ClientLibrary::load(std::nullopt);
  ASSERT_FALSE(library.has_value());
  const auto* error = library.error().as<err::LibraryLoad>();
  ASSERT_NE(error, nullptr) << library.error().message();
  EXPECT_EQ(error->path, MISSING_PATH);
}

TEST_F(BindingTest, EmptyEnvironmentVariableCountsAsUnset) {
  if (default_is_loadable()) GTEST_SKIP() << "the default library name is loadable here";
  setenv("BRISEL_LIBRARY", "", 1);
  auto library = ClientLibrary::load(std::nullopt);
  ASSERT_FALSE(library.has_value());
  const auto* error = library.error().as<err::LibraryLoad>();
  ASSERT_NE(error, nullptr) << library.error().message();
  // The default name in the error shows that the empty value was passed over; had it been tried
  // first, its path would be reported.
  EXPECT_EQ(error->path, platform::default_library_name());
}

TEST(AppTypeTest, NamesAndValues) {
  const struct {
    const char* name;
    AppType type;
    std::int32_t value;
  } cases[] = {{"kr", AppType::Kr, 0},      {"dmx", AppType::Dmx, 1}, {"gsl", AppType::Gsl, 2},
               {"rjm", AppType::Rjm, 3},    {"qv", AppType::Qv, 4},   {"hz2k", AppType::Hz2k, 100},
               {"hz3k", AppType::Hz3k, 101}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_app_type(c.name), c.type);
    EXPECT_EQ(app_type_name(c.type), c.name);
    EXPECT_EQ(app_type_value(c.type), c.value);
  }
  for (const char* bad : {"", "KR", "kr ", "hz", "101"}) EXPECT_EQ(parse_app_type(bad), std::nullopt) << bad;
  // hz2k and kr reach the same server through different values.
  EXPECT_EQ(server_name_for(app_type_value(AppType::Hz2k)), "Corva_KR40");
  EXPECT_EQ(server_name_for(app_type_value(AppType::Hz3k)), "Corva_HZ90");
}

TEST(PlatformTest, DeadlineAfterSaturatesToNoDeadline) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(brisel::deadline_after(now, std::chrono::seconds(1)), now + std::chrono::seconds(1));
  // Adding the largest duration to the current time would overflow the clock's count, so the
  // result is no deadline instead of a time that has wrapped into the past.
  EXPECT_EQ(brisel::deadline_after(now, std::chrono::nanoseconds::max()), std::nullopt);
}

}  // namespace
}  // namespace brisel

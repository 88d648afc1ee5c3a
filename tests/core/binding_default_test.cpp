// Falling back to the default bare library name, found through this program's run path.
#include "core/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brisel {
namespace {

TEST(DefaultLibraryName, MissingEnvironmentPathFallsBackToTheDefault) {
  setenv("BRISEL_LIBRARY", "/nonexistent/brisel-test/libBrisel64.so", 1);
  auto library = ClientLibrary::load(std::nullopt);
  unsetenv("BRISEL_LIBRARY");
  ASSERT_TRUE(library.has_value()) << library.error().message();
  EXPECT_EQ(library->viErrCode(), 15);  // the fake's own answer
}

TEST(DefaultLibraryName, UnsetEnvironmentUsesTheDefault) {
  unsetenv("BRISEL_LIBRARY");
  auto library = ClientLibrary::load(std::nullopt);
  ASSERT_TRUE(library.has_value()) << library.error().message();
  EXPECT_EQ(library->viGetCommandResult(), 16);
}

}  // namespace
}  // namespace brisel

// The default bare name "Brisel64.dll", found by the loader in the program's own folder.
#include <gtest/gtest.h>

#include "core/loader.h"

namespace brisel {
namespace {

TEST(DefaultLibraryName, BindsTheLibraryBesideTheProgram) {
  auto library = ClientLibrary::load(std::nullopt);
  ASSERT_TRUE(library.has_value()) << library.error().message();
  EXPECT_EQ(library->viErrCode(), 15);  // the fake's own answers
  EXPECT_EQ(library->viGetCommandResult(), 16);
}

}  // namespace
}  // namespace brisel

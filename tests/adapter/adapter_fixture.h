// The fixture of the scripted adapter tests: a private TMPDIR, a fresh script, and a check
// that no temporary export file outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scripted_app.h"
#include "support/test_support.h"

namespace brisel::testing {

inline std::vector<std::string> export_files_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("brisel-page-")) names.push_back(name);
  }
  return names;
}

class ScriptedAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.reset();
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(export_files_in(tmp.path()), std::vector<std::string>{});
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  TempDir tmp;
  ScriptedApp& app = ScriptedApp::instance();

 private:
  std::optional<std::string> old_tmpdir_;
};

}  // namespace brisel::testing

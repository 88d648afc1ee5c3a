// The C locale belongs to the host: loading the library leaves it as the host set it, and
// brisel writes its numbers with a point under a locale that uses a comma.
#include "support/brisel_library.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace bt = brisel::testing;
using namespace std::chrono_literals;

namespace {

std::string current_locale() { return std::setlocale(LC_ALL, nullptr); }

std::string one_decimal(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Runs in a fresh process whose environment names the comma locale: sets the host's locale
// as `choice` says, loads the library and prints the locale before loading, right after
// loading and once the worker is up, then how the host's printf writes a half.
int host_scenario(const std::string& choice) {
  if (choice != "untouched") std::setlocale(LC_ALL, "");
  if (choice == "numbers_in_c") std::setlocale(LC_NUMERIC, "C");
  const std::string before = current_locale();
  const auto lib = bt::BriselLibrary::load();
  const std::string after_load = current_locale();
  if (!lib.wait_ready()) {
    std::fprintf(stderr, "the worker never published its client\n");
    return 1;
  }
  std::printf("%s\n%s\n%s\n%s\n", before.c_str(), after_load.c_str(), current_locale().c_str(),
              one_decimal(0.5).c_str());
  return 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class CommaLocale : public testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    const auto dir = bt::comma_locale_dir(why_not);
    if (!dir) GTEST_SKIP() << "no test locale: " << why_not;
    env_ = {{"LOCPATH", dir->string()}, {"LC_ALL", bt::COMMA_LOCALE}};
  }

  std::map<std::string, std::string> env_;
};

TEST_F(CommaLocale, LoadingTheLibraryLeavesTheHostsLocaleAlone) {
  struct Case {
    const char* choice;
    const char* numeric_before;  // LC_NUMERIC as the host set it
    const char* half;
  };
  for (const Case& c : {Case{"untouched", "C", "0.5"}, Case{"from_environment", bt::COMMA_LOCALE, "0,5"},
                        Case{"numbers_in_c", "C", "0.5"}}) {
    SCOPED_TRACE(c.choice);
    bt::ProcessOptions options;
    options.env = env_;
    options.timeout = 60s;
    const char* lsan = std::getenv("LSAN_OPTIONS");
    options.env["LSAN_OPTIONS"] =
        std::string(lsan ? lsan : "") + (lsan && *lsan ? ":" : "") + "fast_unwind_on_malloc=0";
    const auto r = bt::run_process(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--host-scenario", c.choice}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const std::string& before = lines[0];
    // The host's choice took effect, or the case would prove nothing.
    const bool composite = before.find(';') != std::string::npos;
    EXPECT_NE(composite ? before.find(std::string("LC_NUMERIC=") + c.numeric_before) : before.find(c.numeric_before),
              std::string::npos)
        << before;
    EXPECT_EQ(lines[1], before) << "changed by loading";
    EXPECT_EQ(lines[2], before) << "changed by the worker";
    EXPECT_EQ(lines[3], c.half);
  }
}

TEST_F(CommaLocale, BriselWritesNumbersWithAPoint) {
  bt::TempDir tmp("brisel-locale-");
  bt::SimProcess sim;
  ASSERT_TRUE(sim.start(tmp.path())) << sim.error();
  bt::ProcessOptions options;
  options.env = env_;
  options.env["TMPDIR"] = tmp.path().string();
  options.env["BRISEL_LIBRARY"] = bt::library_path().string();
  options.timeout = 60s;
  const auto r = bt::run_process({(bt::bin_dir() / "brisel").string(), "wait-capture", "--timeout", "5"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nwaited\t[0-9]+\\.[0-9]s\n"))) << r.out;
  EXPECT_EQ(sim.stop(), 0) << sim.log_text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--host-scenario") == 0) return host_scenario(argv[2]);
  bt::TempDir dir("brisel-locale-test-");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

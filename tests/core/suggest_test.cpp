// Suggestions for mistyped names: each rule, which one wins, and where nearness ends.
#include <gtest/gtest.h>

#include "core/suggest.h"

namespace brisel {
namespace {

const std::vector<std::string> SUBCOMMANDS{
    "idn",           "open",         "export-image",   "close",        "transactions", "export-report",
    "start-capture", "stop-capture", "capture-status", "wait-capture", "raw",          "help"};

TEST(NearestNames, Table) {
  struct Case {
    std::string_view typed;
    std::vector<std::string> nearest;
  };
  const Case cases[] = {
      {"export", {"export-image", "export-report"}},  // the start of two names
      {"tr", {"transactions"}},
      {"close-capture", {"close"}},  // begins with a name: not "stop-capture", four edits away
      {"open-capture", {"open"}},
      {"open_capture", {"open"}},
      {"start-capture-now", {"start-capture"}},  // the longest name it begins with
      {"closed", {"close"}},                     // one edit, not a name and a separator
      {"stop_capture", {"stop-capture"}},        // "_" and "-" are one
      {"transactionz", {"transactions"}},
      {"imx", {"idn"}},  // two edits: as far as a short word may be
      {"imxq", {}},      // three edits, past it
      {"wait-captur", {"wait-capture"}},
      {"frobnicate", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_names(c.typed, SUBCOMMANDS), c.nearest) << c.typed;
}

TEST(DidYouMean, OneOrSeveral) {
  EXPECT_EQ(did_you_mean({}), "");
  EXPECT_EQ(did_you_mean({"idn"}), "; did you mean 'idn'?");
  EXPECT_EQ(did_you_mean({"a", "b"}), "; did you mean 'a' or 'b'?");
}

}  // namespace
}  // namespace brisel

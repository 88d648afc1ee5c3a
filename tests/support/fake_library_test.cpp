// Checks the fake client library that the core and program tests script: it must read the way
// the real library does, log every call, and answer through the table last taken.
#include "support/fake_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status.h"

namespace brisel::testing {
namespace {

std::int32_t code_of(StatusKind kind) { return StatusCode::named(kind).code(); }

TEST(FakeLibraryTest, ReadsTheReplyOnceAndOnlyIntoABufferThatHoldsItsNul) {
  struct Case {
    const char* label;
    std::string reply;
    bool present;
    std::int32_t capacity;
    std::int32_t returned;
    StatusKind status;
    bool still_present;
  };
  const Case cases[] = {
      {"fits with its NUL", "abc", true, 4, 3, StatusKind::NoError, false},
      {"no room for the NUL", "abc", true, 3, 0, StatusKind::DataBufferTooSmall, true},
      {"empty reply", "", true, 1, 0, StatusKind::NoError, false},
      {"no reply", "abc", false, 16, 0, StatusKind::NoReturnData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLibrary lib;
    lib.reply = c.reply;
    lib.reply_present = c.present;
    std::vector<char> buffer(static_cast<std::size_t>(c.capacity), 'x');
    EXPECT_EQ(lib.table().viRead(buffer.data(), c.capacity), c.returned);
    EXPECT_EQ(lib.status, code_of(c.status));
    EXPECT_EQ(lib.reply_present, c.still_present);
    if (c.returned > 0 || (c.present && c.status == StatusKind::NoError)) {
      EXPECT_EQ(std::string(buffer.data()), c.reply);
    }
  }
}

TEST(FakeLibraryTest, LogsEveryCallInOrderWithItsArgument) {
  FakeLibrary lib;
  lib.write = [&](const char*) { return lib.fail(code_of(StatusKind::FailedToCommunicate)); };
  const ClientLibrary table = lib.table();
  EXPECT_EQ(table.viSelectAppType(101), 1);
  EXPECT_EQ(table.viOpenRM(), 1);
  EXPECT_EQ(table.viWrite("*IDN?"), 0);
  EXPECT_EQ(table.viErrCode(), code_of(StatusKind::FailedToCommunicate));
  EXPECT_EQ(table.viGetCommandResult(), 0);
  char buffer[8];
  table.viRead(buffer, sizeof buffer);
  EXPECT_EQ(table.viCloseRM(), 1);

  EXPECT_EQ(lib.names(), (std::vector<std::string>{"viSelectAppType", "viOpenRM", "viWrite", "viErrCode",
                                                   "viGetCommandResult", "viRead", "viCloseRM"}));
  EXPECT_EQ(lib.calls().at(0).argument, 101);
  EXPECT_EQ(lib.calls_to("viWrite").at(0).text, "*IDN?");
  EXPECT_EQ(lib.calls_to("viRead").at(0).argument, 8);
  EXPECT_EQ(lib.count("viOpenRM"), 1u);
  lib.clear_calls();
  EXPECT_TRUE(lib.calls().empty());
}

TEST(FakeLibraryTest, TheTableTakenLastAnswers) {
  FakeLibrary first;
  FakeLibrary second;
  first.open = [] { return 11; };
  second.open = [] { return 22; };
  const ClientLibrary from_first = first.table();
  EXPECT_EQ(from_first.viOpenRM(), 11);
  EXPECT_EQ(second.table().viOpenRM(), 22);
  EXPECT_EQ(first.count("viOpenRM"), 1u);
  EXPECT_EQ(second.count("viOpenRM"), 1u);
}

}  // namespace
}  // namespace brisel::testing
